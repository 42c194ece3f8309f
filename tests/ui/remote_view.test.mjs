import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {openPage, useBrowser} from './harness.mjs';
import {PEER_ID, PEER_PASSWORD, VIEW} from './screen_state.mjs';

const env = useBrowser();
const NO_ANSWER = null;

// Opens the page and starts viewing; resolves once the view has asked for its first frame.
async function openView(options = {}) {
  const shell = await openPage(env, options);
  if (options.frames)
    await shell.script('next_frame', options.frames);
  await shell.page.fill(PEER_ID, '123-456-789');
  await shell.page.fill(PEER_PASSWORD, 'pw');
  await shell.page.click(VIEW);
  await shell.waitForCalls('next_frame', 1);
  return shell;
}

const knownSeqs = async (shell) => (await shell.calls('next_frame')).map((c) => c.args.knownSeq);

const inputs = async (shell) => (await shell.calls('send_input')).map((c) => c.argsJson);

const event = (e) => JSON.stringify({event: e});

describe('frame loop', () => {
  test(
      'pauses 8 ms after an empty body, 200 ms after an error, none after a frame\'s header',
      async () => {
        const frame = {seq: 5, width: 64, height: 32};
        const shell = await openView({
          clock: true,
          frames: [
            {bytes: 0},
            {error: 'Decoding error: JPEG: broken'},
            {bytes: 15},
            {frame},
            {frame: {seq: 9, width: 64, height: 32, broken: true}},
          ],
          auto: {next_frame: {bytes: 0}},
        });
        // The call after a frame goes out as soon as its header is read, while the frame is
        // decoded and drawn: also after the frame that does not decode.
        const pauses = [8, 200, 200, 0, 0];
        for (let turn = 0; turn < pauses.length; turn++) {
          const pause = pauses[turn];
          if (pause > 0) {
            await shell.runFor(pause - 1);
            assert.equal(
                (await shell.calls('next_frame')).length, turn + 1, `turn ${turn} asked early`);
            await shell.runFor(1);
          }
          await shell.waitForCalls('next_frame', turn + 2);
        }
        const calls = await shell.calls('next_frame');
        const gaps = calls.slice(1).map((c, i) => c.at - calls[i].at);
        assert.deepEqual(gaps, pauses);
        // The header's number is taken before decoding: a frame that does not decode is not asked
        // for again.
        assert.deepEqual(await knownSeqs(shell), [0, 0, 0, 0, 5, 9]);
        assert.equal(calls[0].argsJson, '{"knownSeq":0}');
        const errors = shell.errors().filter((t) => t.startsWith('next_frame:'));
        assert.equal(errors.length, 3, String(errors));
        assert.equal(errors[0], 'next_frame: Decoding error: JPEG: broken');
        await shell.close();
      });

  test(
      'draws each frame at its own size, resizing the canvas only when the size changes',
      async () => {
        const shell = await openView({auto: {next_frame: NO_ANSWER}});
        const canvas = () => shell.page.evaluate(() => {
          const c = document.querySelector('.video-container canvas');
          const pixel = (x, y) => [...c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)];
          return {
            size: [c.width, c.height],
            sets: window.__fake.canvasSizeSets,
            left: pixel(2, 2),
            right: pixel(c.width - 3, c.height - 3),
          };
        });
        const near = (actual, expected) => assert.ok(
            actual.every((v, i) => Math.abs(v - expected[i]) <= 12),
            `${actual} is not ${expected}`);

        const steps = [
          {frame: {seq: 1, width: 640, height: 360, left: '#f00', right: '#00f'}, sets: 2},
          {frame: {seq: 2, width: 640, height: 360, left: '#0f0', right: '#0f0'}, sets: 2},
          {frame: {seq: 3, width: 320, height: 240, left: '#fff', right: '#000'}, sets: 4},
        ];
        const colours = {
          '#f00': [255, 0, 0],
          '#00f': [0, 0, 255],
          '#0f0': [0, 255, 0],
          '#fff': [255, 255, 255],
          '#000': [0, 0, 0]
        };
        for (const [i, {frame, sets}] of steps.entries()) {
          await shell.settle('next_frame', {frame});
          // The next call starts once the header is read, before the frame is drawn.
          const calls = await shell.waitForCalls('next_frame', i + 2);
          assert.equal(calls[i + 1].args.knownSeq, frame.seq);
          await shell.waitForCount('bitmap-closed', i + 1);
          const shown = await canvas();
          assert.deepEqual(shown.size, [frame.width, frame.height]);
          assert.equal(await shell.fake(() => window.__fake.counts['bitmap-closed']), i + 1);
          assert.equal(
              shown.sets, sets, `canvas size set ${shown.sets} times by frame ${frame.seq}`);
          near(shown.left, colours[frame.left]);
          near(shown.right, colours[frame.right]);
        }
        assert.deepEqual(shell.errors(), []);
        await shell.close();
      });

  test(
      'after Отключиться only the call under way completes, undrawn; no new call follows',
      async () => {
        for (const answer of [{bytes: 0}, {frame: {seq: 1, width: 64, height: 48}}]) {
          const shell = await openView({clock: true, auto: {next_frame: NO_ANSWER}});
          await shell.page.evaluate(() => (window.__oldCanvas = document.querySelector('canvas')));
          await shell.page.click('.toolbar button');
          await shell.settle('next_frame', answer);
          if (answer.frame)
            await shell.waitForCount('bitmap-closed', 1);
          await shell.runFor(1000);
          assert.equal((await shell.calls('next_frame')).length, 1);
          const old = await shell.page.evaluate(
              () => [window.__oldCanvas.width, window.__oldCanvas.height]);
          assert.deepEqual(old, [300, 150], 'a frame was drawn after the view was removed');
          await shell.close();
        }
      });
});

// A frame of 1350 x 750 shown in the 900 px wide window: scaled by 2/3 to 900 x 500.
const FRAME = {
  seq: 1,
  width: 1350,
  height: 750
};

async function openShownFrame() {
  const shell = await openView({frames: [{frame: FRAME}], auto: {next_frame: {bytes: 0}}});
  // The page asks for the next frame before it draws this one: wait for the drawing itself.
  await shell.page.waitForFunction(
      ([w, h]) => {
        const canvas = document.querySelector('.video-container canvas');
        return canvas !== null && canvas.width === w && canvas.height === h;
      },
      [FRAME.width, FRAME.height]);
  const rect = await shell.page.evaluate(
      () => document.querySelector('.video-container canvas').getBoundingClientRect().toJSON());
  // The style sheet's fit: the whole width, the aspect ratio kept. Whole-pixel offsets keep the
  // expected peer pixels exact.
  assert.deepEqual([rect.left, rect.width, rect.height], [0, 900, 500]);
  assert.ok(Number.isInteger(rect.top), `canvas top ${rect.top}`);
  return {shell, rect};
}

// Dispatches a mouse event at an offset from the displayed canvas's top-left corner.
function dispatchMouse(shell, rect, type, dx, dy, button = 0) {
  return shell.page.evaluate(
      ([type, x, y, button]) =>
          document.querySelector('.video-container canvas')
              .dispatchEvent(new MouseEvent(
                  type, {clientX: x, clientY: y, button, bubbles: true, cancelable: true})),
      [type, rect.left + dx, rect.top + dy, button]);
}

describe('pointer', () => {
  test(
      'positions over the scaled canvas map to the peer\'s pixels, halves rounding up',
      async () => {
        const {shell, rect} = await openShownFrame();
        const cases = [
          {at: [0, 0], peer: [0, 0]},
          {at: [900, 500], peer: [1350, 750]},  // the far edges: one past the last pixel
          {at: [450, 250], peer: [675, 375]}, {at: [1, 1], peer: [2, 2]},   // 1.5
          {at: [3, 333], peer: [5, 500]},                                   // 4.5, 499.5
          {at: [2, 4], peer: [3, 6]}, {at: [899, 499], peer: [1349, 749]},  // 1348.5, 748.5
          {at: [100, 7], peer: [150, 11]},                                  // 10.5
        ];
        for (const {at} of cases)
          await dispatchMouse(shell, rect, 'mousemove', ...at);
        assert.deepEqual(
            await inputs(shell), cases.map(({peer: [x, y]}) => event({MouseMove: {x, y}})));
        await shell.close();
      });

  test('buttons map to Left, Middle and Right; others send nothing', async () => {
    const {shell, rect} = await openShownFrame();
    for (const button of [0, 1, 2, 3, 4]) {
      await dispatchMouse(shell, rect, 'mousedown', 30, 60, button);
      await dispatchMouse(shell, rect, 'mouseup', 30, 60, button);
    }
    const sent = [];
    for (const button of ['Left', 'Middle', 'Right']) {
      sent.push(
          event({MouseDown: {button, x: 45, y: 90}}), event({MouseUp: {button, x: 45, y: 90}}));
    }
    assert.deepEqual(await inputs(shell), sent);
    await shell.close();
  });

  test(
      'real mouse: moves, a right click without the page\'s menu, and no MouseUp outside the canvas',
      async () => {
        const {shell, rect} = await openShownFrame();
        await shell.page.evaluate(() => {
          window.__menus = [];
          window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));
        });
        const {page} = shell;
        await page.mouse.move(rect.left + 450, rect.top + 250);
        await page.mouse.down({button: 'right'});
        await page.mouse.up({button: 'right'});
        await page.mouse.move(rect.left + 10, rect.top + 20);
        await page.mouse.down();
        await page.mouse.move(450, 10, {steps: 1});  // onto the toolbar
        await page.mouse.up();
        assert.deepEqual(await inputs(shell), [
          event({MouseMove: {x: 675, y: 375}}),
          event({MouseDown: {button: 'Right', x: 675, y: 375}}),
          event({MouseUp: {button: 'Right', x: 675, y: 375}}),
          event({MouseMove: {x: 15, y: 30}}),
          event({MouseDown: {button: 'Left', x: 15, y: 30}}),
        ]);
        assert.deepEqual(await page.evaluate(() => window.__menus), [true]);
        await shell.close();
      });

  test('before the first frame pointer events send nothing, wheel and keys do', async () => {
    const shell = await openView({auto: {next_frame: {bytes: 0}}});
    const rect = await shell.page.evaluate(
        () => document.querySelector('.video-container canvas').getBoundingClientRect().toJSON());
    await shell.page.mouse.move(rect.left + 5, rect.top + 5);
    await shell.page.mouse.down();
    await shell.page.mouse.up();
    await shell.page.mouse.wheel(0, 100);
    await shell.page.keyboard.press('x');
    const modifiers = {ctrl: false, alt: false, shift: false, meta: false};
    assert.deepEqual(await inputs(shell), [
      event({MouseWheel: {delta: -1}}),
      event({KeyDown: {key: 'x', modifiers}}),
      event({KeyUp: {key: 'x', modifiers}}),
    ]);
    await shell.close();
  });
});

describe('wheel', () => {
  test(
      'one step per event: the negated sign of the vertical delta, the page not scrolled',
      async () => {
        const {shell, rect} = await openShownFrame();
        await shell.page.evaluate(() => {
          window.__wheels = [];
          window.addEventListener(
              'wheel', (e) => window.__wheels.push(e.defaultPrevented), {passive: false});
        });
        await shell.page.mouse.move(rect.left + 100, rect.top + 100);
        const cases = [
          [0, 120, -1], [0, 3, -1], [0, -480, 1], [60, 0, 0],  // horizontal only
        ];
        for (const [dx, dy] of cases)
          await shell.page.mouse.wheel(dx, dy);
        const sent = (await inputs(shell)).slice(1);  // after the move
        assert.deepEqual(sent, cases.map(([, , delta]) => event({MouseWheel: {delta}})));
        assert.deepEqual(await shell.page.evaluate(() => window.__wheels), cases.map(() => true));
        await shell.close();
      });
});

describe('keys', () => {
  const none = {ctrl: false, alt: false, shift: false, meta: false};
  const cases = [
    {
      name: 'a plain letter',
      keys: [['press', 'a']],
      sent: [{KeyDown: {key: 'a', modifiers: none}}, {KeyUp: {key: 'a', modifiers: none}}],
    },
    {
      name: 'Shift held around a capital',
      keys: [['down', 'Shift'], ['press', 'A'], ['up', 'Shift']],
      sent: [
        {KeyDown: {key: 'Shift', modifiers: {...none, shift: true}}},
        {KeyDown: {key: 'A', modifiers: {...none, shift: true}}},
        {KeyUp: {key: 'A', modifiers: {...none, shift: true}}},
        {KeyUp: {key: 'Shift', modifiers: none}},
      ],
    },
    {
      name: 'Control, Alt and Meta with F5',
      keys: [['press', 'Control+Alt+Meta+F5']],
      sent: [
        {KeyDown: {key: 'Control', modifiers: {...none, ctrl: true}}},
        {KeyDown: {key: 'Alt', modifiers: {...none, ctrl: true, alt: true}}},
        {KeyDown: {key: 'Meta', modifiers: {ctrl: true, alt: true, shift: false, meta: true}}},
        {KeyDown: {key: 'F5', modifiers: {ctrl: true, alt: true, shift: false, meta: true}}},
        {KeyUp: {key: 'F5', modifiers: {ctrl: true, alt: true, shift: false, meta: true}}},
        {KeyUp: {key: 'Meta', modifiers: {...none, ctrl: true, alt: true}}},
        {KeyUp: {key: 'Alt', modifiers: {...none, ctrl: true}}},
        {KeyUp: {key: 'Control', modifiers: none}},
      ],
    },
    {
      name: 'a held key repeats its KeyDown',
      keys: [['down', 'ArrowUp'], ['down', 'ArrowUp'], ['down', 'ArrowUp'], ['up', 'ArrowUp']],
      sent: [
        {KeyDown: {key: 'ArrowUp', modifiers: none}},
        {KeyDown: {key: 'ArrowUp', modifiers: none}},
        {KeyDown: {key: 'ArrowUp', modifiers: none}},
        {KeyUp: {key: 'ArrowUp', modifiers: none}},
      ],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const shell = await openView();
      for (const [how, key] of c.keys)
        await shell.page.keyboard[how](key);
      assert.deepEqual(await inputs(shell), c.sent.map(event));
      await shell.close();
    });
  }

  test(
      'keys go out whatever has the focus, Tab moves no focus, and a refusal only reaches the console',
      async () => {
        const shell =
            await openView({auto: {send_input: {error: 'Connection error: Нет активной сессии'}}});
        await shell.page.focus('.toolbar button');
        await shell.page.keyboard.press('Tab');
        assert.equal(
            await shell.page.evaluate(() => document.activeElement.textContent), 'Отключиться');
        assert.deepEqual(await inputs(shell), [
          event({KeyDown: {key: 'Tab', modifiers: none}}),
          event({KeyUp: {key: 'Tab', modifiers: none}}),
        ]);
        const refusals =
            shell.errors().filter((t) => t === 'send_input: Connection error: Нет активной сессии');
        assert.equal(refusals.length, 2);
        await shell.close();
      });

  test('events do not wait for earlier send_input answers', async () => {
    const shell = await openView({auto: {send_input: NO_ANSWER}});
    await shell.page.keyboard.press('a');
    await shell.page.keyboard.press('b');
    assert.equal((await inputs(shell)).length, 4);
    await shell.close();
  });

  test('after Отключиться neither keys nor the wheel send anything', async () => {
    const shell = await openView();
    await shell.page.click('.toolbar button');
    await shell.page.keyboard.press('a');
    await shell.page.mouse.wheel(0, 100);
    assert.deepEqual(await inputs(shell), []);
    await shell.close();
  });
});

// The page losing the focus as the window manager takes it away (Alt+Tab) or hides the page. The
// events are dispatched as the web view fires them.
const loseFocus = {
  blur: (page) => page.evaluate(() => window.dispatchEvent(new FocusEvent('blur'))),
  hidden: (page) => page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', {value: 'hidden', configurable: true});
    document.dispatchEvent(new Event('visibilitychange'));
  }),
};

describe('focus loss', () => {
  const none = {ctrl: false, alt: false, shift: false, meta: false};
  const cases = [
    {
      name: 'Alt held: its KeyUp',
      keys: [['down', 'Alt']],
      released: [{KeyUp: {key: 'Alt', modifiers: none}}],
    },
    {
      name: 'Control, Shift and an arrow held: the arrow, then the modifiers, in reverse order',
      keys: [['down', 'Control'], ['down', 'Shift'], ['down', 'ArrowLeft'], ['down', 'ArrowLeft']],
      released: [
        {KeyUp: {key: 'ArrowLeft', modifiers: {...none, ctrl: true, shift: true}}},
        {KeyUp: {key: 'Shift', modifiers: {...none, ctrl: true}}},
        {KeyUp: {key: 'Control', modifiers: none}},
      ],
    },
    {
      name: 'the Windows key held, a letter typed and let go: only the Windows key',
      keys: [['down', 'Meta'], ['press', 'e']],
      released: [{KeyUp: {key: 'Meta', modifiers: none}}],
    },
    {
      name: 'Shift let go before its letter: the letter under the name it went down with',
      keys: [['down', 'Shift'], ['down', 'KeyQ'], ['up', 'Shift'], ['down', 'Alt']],
      released: [
        {KeyUp: {key: 'Alt', modifiers: none}},
        {KeyUp: {key: 'Q', modifiers: none}},
      ],
    },
    {
      name: 'everything pressed was let go: nothing',
      keys: [['press', 'Control+Alt+F5'], ['press', 'a']],
      released: [],
    },
  ];
  for (const how of Object.keys(loseFocus)) {
    for (const c of cases) {
      test(`${how}: ${c.name}`, async () => {
        const shell = await openView();
        for (const [action, key] of c.keys)
          await shell.page.keyboard[action](key);
        const before = (await inputs(shell)).length;
        await loseFocus[how](shell.page);
        // A second loss finds nothing held any more.
        await loseFocus[how](shell.page);
        assert.deepEqual((await inputs(shell)).slice(before), c.released.map(event));
        await shell.close();
      });
    }
  }

  test('a button held over the canvas is let go where the pointer was, then Alt', async () => {
    const {shell, rect} = await openShownFrame();
    await shell.page.keyboard.down('Alt');
    await dispatchMouse(shell, rect, 'mousedown', 30, 60, 2);
    await dispatchMouse(shell, rect, 'mousemove', 40, 70);
    // Released outside the canvas: no MouseUp reaches the peer.
    await shell.page.evaluate(
        () => window.dispatchEvent(new MouseEvent('mouseup', {button: 2, bubbles: true})));
    const before = (await inputs(shell)).length;
    await loseFocus.blur(shell.page);
    assert.deepEqual((await inputs(shell)).slice(before), [
      event({MouseUp: {button: 'Right', x: 60, y: 105}}),
      event({KeyUp: {key: 'Alt', modifiers: none}}),
    ]);
    // Back in the page, a click is a plain click: nothing is left to release.
    await dispatchMouse(shell, rect, 'mousedown', 40, 70);
    await dispatchMouse(shell, rect, 'mouseup', 40, 70);
    await loseFocus.blur(shell.page);
    assert.deepEqual((await inputs(shell)).slice(before + 2), [
      event({MouseDown: {button: 'Left', x: 60, y: 105}}),
      event({MouseUp: {button: 'Left', x: 60, y: 105}}),
    ]);
    await shell.close();
  });

  test('after Отключиться a focus loss sends nothing', async () => {
    const shell = await openView();
    await shell.page.keyboard.down('Alt');
    await shell.page.click('.toolbar button');
    const before = (await inputs(shell)).length;
    await loseFocus.blur(shell.page);
    await loseFocus.hidden(shell.page);
    assert.equal((await inputs(shell)).length, before);
    await shell.close();
  });
});
