import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {openPage, useBrowser} from './harness.mjs';
import {PEER_ID, PEER_PASSWORD, VIEW} from './screen_state.mjs';
import {CONTENT_SECURITY_POLICY} from './server.mjs';

const env = useBrowser();

// Tag, class and direct text of an element and its descendants, for comparing structure.
function outline(shell, selector) {
  return shell.page.evaluate((sel) => {
    const walk = (node) => {
      const own = [...node.childNodes]
                      .filter((n) => n.nodeType === Node.TEXT_NODE)
                      .map((n) => n.data)
                      .join('');
      const item = [node.tagName.toLowerCase() + (node.className ? `.${node.className}` : '')];
      if (own)
        item.push(own);
      for (const attr of ['type', 'placeholder', 'maxlength', 'tabindex']) {
        if (node.hasAttribute(attr))
          item.push(`${attr}=${node.getAttribute(attr)}`);
      }
      const children = [...node.children].map(walk);
      return children.length ? [...item, children] : item;
    };
    return walk(document.querySelector(sel));
  }, selector);
}

describe('document', () => {
  test(
      'the served document: language, head in order, an empty root and nothing inline',
      async () => {
        const shell = await openPage(env);
        const served = await shell.page.evaluate(async () => {
          const text = await (await fetch('/')).text();
          const doc = new DOMParser().parseFromString(text, 'text/html');
          return {
            lang: doc.documentElement.lang,
            head: [...doc.head.children].map(
                (e) => [e.tagName, ...[...e.attributes].map((a) => `${a.name}=${a.value}`)]),
            body: doc.body.innerHTML.trim(),
            inline: [...doc.querySelectorAll('script:not([src]), style, [style]')].length,
          };
        });
        assert.deepEqual(served, {
          lang: 'en',
          head: [
            ['META', 'charset=UTF-8'],
            ['META', 'name=viewport', 'content=width=device-width, initial-scale=1.0'],
            ['TITLE'],
            ['SCRIPT', 'type=module', 'crossorigin=', 'src=/assets/main.js'],
            ['LINK', 'rel=stylesheet', 'crossorigin=', 'href=/assets/app.css'],
          ],
          body: '<div id="root"></div>',
          inline: 0,
        });
        assert.equal(await shell.page.title(), 'Remote Desktop');
        await shell.close();
      });

  test(
      'every screen runs under the window\'s content-security policy without a violation',
      async () => {
        const shell = await openPage(env);
        assert.equal(shell.response.headers()['content-security-policy'], CONTENT_SECURITY_POLICY);
        await shell.script('next_frame', [{frame: {seq: 1, width: 32, height: 32}}]);
        await shell.page.fill(PEER_ID, '1');
        await shell.page.fill(PEER_PASSWORD, 'pw');
        await shell.page.click(VIEW);
        await shell.waitForCalls('next_frame', 3);
        await shell.page.click('.toolbar button');
        assert.deepEqual(await shell.fake(() => window.__fake.violations), []);

        // The policy is really in force: an inline script is refused.
        await shell.page.evaluate(() => {
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true';
          document.body.append(s);
        });
        assert.equal(await shell.page.evaluate(() => window.__inlineRan), undefined);
        await shell.page.waitForFunction(() => window.__fake.violations.length > 0);
        assert.deepEqual(shell.pageErrors, []);
        await shell.close();
      });

  test('the connection screen\'s elements, in order', async () => {
    const shell = await openPage(env, {
      auto: {has_password: {value: false}, go_online: {error: 'x'}, start_viewing: {error: 'boom'}},
    });
    await shell.page.fill(PEER_ID, '1');
    await shell.page.fill(PEER_PASSWORD, 'pw');
    await shell.page.click(VIEW);
    assert.deepEqual(await outline(shell, '#root'), [
      'div',
      [
        [
          'div.app',
          [
            [
              'div.connection-screen',
              [
                [
                  'div.card',
                  [
                    ['h1', 'Vantu'],
                    [
                      'div.your-id',
                      [
                        ['p', 'Ваш ID:'], ['code.session-id', '123-456-789'],
                        ['button.copy-btn', 'Копировать']
                      ]
                    ],
                    [
                      'div.set-password',
                      [
                        ['label', 'Пароль доступа к вашему экрану:'],
                        ['input', 'type=password', 'placeholder=не короче 6 символов'],
                        ['button.connect-btn', 'Сохранить пароль'],
                      ],
                    ],
                    [
                      'div.connect-to',
                      [
                        ['label', 'ID собеседника:'],
                        ['input', 'type=text', 'placeholder=XXX-XXX-XXX', 'maxlength=11'],
                        ['label', 'Его пароль доступа:'],
                        ['input', 'type=password', 'placeholder=пароль'],
                        ['button.connect-btn', 'Смотреть экран'],
                        ['button.share-btn', 'Отдать свой экран'],
                      ],
                    ],
                    ['p.error', 'boom'],
                  ],
                ],
              ],
            ],
          ],
        ],
      ],
    ]);
    await shell.close();
  });

  test('the listening switch is a label wrapping its checkbox and status', async () => {
    const shell = await openPage(env);
    assert.deepEqual(await outline(shell, '.listen-toggle'), [
      'label.listen-toggle',
      [['input', 'type=checkbox'], ['span', 'Доступен для подключений']],
    ]);
    await shell.close();
  });

  test('the remote view\'s elements, in order', async () => {
    const shell = await openPage(env);
    await shell.page.fill(PEER_ID, '1');
    await shell.page.fill(PEER_PASSWORD, 'pw');
    await shell.page.click(VIEW);
    assert.deepEqual(await outline(shell, '.app'), [
      'div.app',
      [
        [
          'div.remote-desktop',
          [
            ['div.toolbar', [['span.status', 'Подключено'], ['button', 'Отключиться']]],
            ['div.video-container', [['canvas', 'tabindex=0']]],
          ],
        ],
      ],
    ]);
    await shell.close();
  });
});

describe('invoke', () => {
  test(
      'hands name and JSON arguments to the bridge and passes its answers through unchanged',
      async () => {
        const shell = await openPage(env, {
          auto: {
            probe_value: {value: {a: [1, 'б']}},
            probe_bytes: {bytes: 3},
            probe_error: {error: 'Command probe_error not found'},
          },
        });
        const seen = await shell.page.evaluate(async () => {
          const {invoke} = await import('/assets/invoke.js');
          const value = await invoke('probe_value');
          const bytes = await invoke('probe_bytes', {knownSeq: 7});
          const error = await invoke('probe_error', {}).catch((e) => e);
          return {value, bytes: [bytes instanceof ArrayBuffer, bytes.byteLength], error};
        });
        assert.deepEqual(seen, {
          value: {a: [1, 'б']},
          bytes: [true, 3],
          error: 'Command probe_error not found',
        });
        const calls = (await shell.calls()).filter((c) => c.cmd.startsWith('probe_'));
        assert.deepEqual(calls.map((c) => [c.cmd, c.argsJson]), [
          ['probe_value', '{}'],
          ['probe_bytes', '{"knownSeq":7}'],
          ['probe_error', '{}'],
        ]);
        await shell.close();
      });

  test('without the bridge every call rejects and the page still shows its screen', async () => {
    const shell = await openPage(env, {bridge: false});
    const rejected = await shell.page.evaluate(async () => {
      const {invoke} = await import('/assets/invoke.js');
      return invoke('get_session_id').then(() => false, () => true);
    });
    assert.equal(rejected, true);
    assert.equal(await shell.page.textContent('.session-id'), '...');
    // Not a background matter: the automatic go-online fails as a password might be stored.
    assert.equal(await shell.page.textContent('.card p.error'), 'IPC bridge unavailable');
    assert.equal(shell.errors().length, 4, String(shell.errors()));  // three queries, the go-online
    assert.deepEqual(shell.pageErrors, []);
    await shell.close();
  });
});

describe('style sheet at the window\'s 900 x 600', () => {
  const firstStart = {
    has_password: {value: false},
    go_online: {error: 'Сначала задайте пароль доступа'}
  };
  const longError = 'Network error: WebSocket connection failed: resolving signal.vantu.example: ' +
      'Host not found (authoritative), and then some more words that make a third line';
  const NO_ANSWER = null;
  // The tallest screens: the set-password block with a long error, or with a start waiting.
  const cases = [
    {name: 'with a stored password, idle', auto: {}, start: false},
    {
      name: 'with a stored password, a start waiting',
      auto: {start_viewing: NO_ANSWER},
      start: true
    },
    {
      name: 'first start, a start waiting',
      auto: {...firstStart, start_viewing: NO_ANSWER},
      start: true
    },
    {
      name: 'first start, a long error',
      auto: {...firstStart, start_viewing: {error: longError}},
      start: true
    },
  ];
  for (const {name, auto, start} of cases) {
    test(`everything of the card is in the window without scrolling: ${name}`, async () => {
      const shell = await openPage(env, {auto});
      await shell.page.waitForSelector(auto.has_password ? '.set-password' : '.listen-toggle');
      if (start) {
        await shell.page.fill(PEER_ID, '123-456-789');
        await shell.page.fill(PEER_PASSWORD, 'pw');
        await shell.page.click(VIEW);
      }
      const layout = await shell.page.evaluate(() => {
        const box = (e) => {
          const r = e.getBoundingClientRect();
          return {
            what: e.className || e.tagName,
            top: r.top,
            bottom: r.bottom,
            left: r.left,
            right: r.right
          };
        };
        return {
          viewport: [innerWidth, innerHeight],
          scrollHeight: document.scrollingElement.scrollHeight,
          boxes:
              [...document.querySelectorAll('.card, .card button, .card input, .card p.error')].map(
                  box),
        };
      });
      assert.deepEqual(layout.viewport, [900, 600]);
      assert.ok(layout.scrollHeight <= 600, `the page scrolls: ${layout.scrollHeight}`);
      for (const b of layout.boxes) {
        assert.ok(
            b.top >= 0 && b.bottom <= 600 && b.left >= 0 && b.right <= 900,
            `${b.what} at ${JSON.stringify(b)}`);
      }
      const shown = layout.boxes.map((b) => b.what);
      if (start)
        assert.ok(shown.includes(auto.start_viewing ? 'error' : 'cancel-btn'), String(shown));
      await shell.close();
    });
  }
});
