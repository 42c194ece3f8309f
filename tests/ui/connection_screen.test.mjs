import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {openPage, useBrowser} from './harness.mjs';
import {CANCEL, connectionScreen, NEW_PASSWORD, PEER_ID, PEER_PASSWORD, SAVE, SHARE, TOGGLE, VIEW,} from './screen_state.mjs';

const env = useBrowser();
const NEED_PASSWORD = 'Сначала задайте пароль доступа';
const NO_ANSWER = null;  // leaves the calls of a command unanswered

describe('mount', () => {
  test(
      'issues the three queries and the automatic go-online, in order, with empty arguments',
      async () => {
        const shell = await openPage(env, {
          auto: {
            get_session_id: NO_ANSWER,
            has_password: NO_ANSWER,
            is_listening: NO_ANSWER,
            go_online: NO_ANSWER
          },
        });
        const calls = await shell.calls();
        assert.deepEqual(calls.map((c) => [c.cmd, c.argsJson]), [
          ['get_session_id', '{}'],
          ['has_password', '{}'],
          ['is_listening', '{}'],
          ['go_online', '{}'],
        ]);
        // Before any answer: the initial values.
        assert.deepEqual(await connectionScreen(shell), {
          sessionId: '...',
          toggle: {checked: false, text: 'Подключиться к этой машине нельзя'},
          setPassword: false,
          newPassword: undefined,
          save: null,
          peerId: '',
          peerPassword: '',
          view: {text: 'Смотреть экран', disabled: true, title: null},
          share: {text: 'Отдать свой экран', disabled: true, title: null},
          cancel: null,
          error: null,
        });

        await shell.settle('get_session_id', {value: '987-654-321'});
        await shell.settle('go_online', {value: 'Online'});
        const shown = await connectionScreen(shell);
        assert.equal(shown.sessionId, '987-654-321');
        assert.deepEqual(shown.toggle, {checked: true, text: 'Доступен для подключений'});
        await shell.close();
      });

  test('a late is_listening answer overrides what go_online set', async () => {
    const shell = await openPage(env, {auto: {is_listening: NO_ANSWER}});
    assert.equal((await connectionScreen(shell)).toggle.checked, true);
    await shell.settle('is_listening', {value: false});
    assert.deepEqual((await connectionScreen(shell)).toggle, {
      checked: false,
      text: 'Подключиться к этой машине нельзя',
    });
    await shell.close();
  });

  test('failed background calls go to the console and leave the initial values', async () => {
    const shell = await openPage(env, {
      auto: {
        get_session_id: {error: 'IO error: нет файла'},
        has_password: {error: 'has failed'},
        is_listening: {error: 'is failed'},
        go_online: {error: NEED_PASSWORD},
      },
    });
    const shown = await connectionScreen(shell);
    assert.equal(shown.sessionId, '...');
    assert.deepEqual(shown.toggle, {checked: false, text: 'Подключиться к этой машине нельзя'});
    assert.equal(shown.setPassword, false);
    assert.equal(shown.error, null);
    const errors = shell.errors();
    for (const text of ['IO error: нет файла', 'has failed', 'is failed']) {
      assert.ok(errors.includes(text), `console lacks ${text}: ${errors}`);
    }
    assert.ok(errors.includes(`Режим ожидания не включился: ${NEED_PASSWORD}`), String(errors));
    await shell.close();
  });
});

describe('automatic go-online refused with a password stored', () => {
  const UNUSABLE = 'SIGNALING_URL "host:8765" не подходит: invalid URL: it does not begin with a ' +
      'scheme such as ws:// or wss://';

  test('the refusal shows in the error paragraph and the switch reads off', async () => {
    const shell = await openPage(env, {auto: {go_online: {error: UNUSABLE}}});
    const shown = await connectionScreen(shell);
    assert.equal(shown.error, UNUSABLE);
    assert.deepEqual(shown.toggle, {checked: false, text: 'Подключиться к этой машине нельзя'});
    assert.ok(shell.errors().includes(`Режим ожидания не включился: ${UNUSABLE}`));
    await shell.close();
  });

  test('a start\'s error shown meanwhile is left in place', async () => {
    const shell = await openPage(env, {auto: {go_online: NO_ANSWER, start_viewing: NO_ANSWER}});
    await shell.page.fill(PEER_ID, '111-222-333');
    await shell.page.fill(PEER_PASSWORD, 'pw');
    await shell.page.click(VIEW);
    await shell.settle('start_viewing', {error: UNUSABLE});
    await shell.settle('go_online', {error: 'Network error: WebSocket connection failed: down'});
    assert.equal((await connectionScreen(shell)).error, UNUSABLE);
    await shell.close();
  });
});

describe('signaling status poll', () => {
  test(
      'asks every 5000 ms from the mount on, without waiting for earlier answers, and at once after going online',
      async () => {
        const shell = await openPage(
            env, {clock: true, auto: {signaling_online: NO_ANSWER, go_online: NO_ANSWER}});
        const polls = async () => (await shell.calls('signaling_online')).length;
        assert.equal(await polls(), 0);
        // The status of the connection that go_online brought up, not the last poll's.
        await shell.settle('go_online', {value: 'Online'});
        assert.equal(await polls(), 1);
        await shell.settle('signaling_online', {value: true});
        await shell.runFor(4999);
        assert.equal(await polls(), 1);
        await shell.runFor(1);
        assert.equal(await polls(), 2);
        await shell.runFor(5000);
        assert.equal(await polls(), 3, 'the unanswered first poll held up the second');

        const status = async () => (await connectionScreen(shell)).toggle.text;
        assert.equal(await status(), 'Доступен для подключений');
        await shell.settle('signaling_online', {value: false});
        assert.equal(await status(), 'Нет связи с сервером, восстанавливаем…');
        await shell.settle('signaling_online', {value: true});
        assert.equal(await status(), 'Доступен для подключений');

        await shell.close();
      });

  test('a switch turned on shows the new connection\'s status, not the last poll\'s', async () => {
    const shell = await openPage(env, {clock: true, auto: {go_online: {error: NEED_PASSWORD}}});
    await shell.script('signaling_online', [{value: false}]);
    await shell.runFor(5000);
    await shell.setAuto('go_online', {value: 'Online'});
    await shell.page.click(TOGGLE);
    assert.deepEqual(
        (await connectionScreen(shell)).toggle, {checked: true, text: 'Доступен для подключений'});
    await shell.close();
  });

  test('a failed poll keeps the last answer', async () => {
    const shell = await openPage(env, {clock: true, auto: {go_online: NO_ANSWER}});
    await shell.script('signaling_online', [{value: false}, {error: 'Network error: down'}]);
    await shell.runFor(5000);
    await shell.runFor(5000);
    assert.equal((await shell.calls('signaling_online')).length, 2);
    await shell.setAuto('signaling_online', NO_ANSWER);
    await shell.settle('go_online', {value: 'Online'});
    assert.equal(
        (await connectionScreen(shell)).toggle.text, 'Нет связи с сервером, восстанавливаем…');
    assert.ok(shell.errors().includes('Network error: down'));
    await shell.close();
  });
});

describe('start buttons', () => {
  const cases = [
    {hasPassword: true, peerId: '', password: '', view: true, share: true},
    {hasPassword: true, peerId: '   ', password: 'pw', view: true, share: true},
    {hasPassword: true, peerId: '123', password: '', view: true, share: false},
    {hasPassword: true, peerId: ' 1 ', password: 'pw', view: false, share: false},
    {hasPassword: false, peerId: '123', password: 'pw', view: false, share: true},
    {hasPassword: false, peerId: '', password: 'pw', view: true, share: true},
  ];
  for (const c of cases) {
    test(
        `password stored ${c.hasPassword}, id ${JSON.stringify(c.peerId)}, password ${
            JSON.stringify(c.password)}`,
        async () => {
          const shell = await openPage(env, {auto: {has_password: {value: c.hasPassword}}});
          await shell.page.fill(PEER_ID, c.peerId);
          await shell.page.fill(PEER_PASSWORD, c.password);
          const shown = await connectionScreen(shell);
          assert.deepEqual(shown.view, {text: 'Смотреть экран', disabled: c.view, title: null});
          assert.deepEqual(shown.share, {
            text: 'Отдать свой экран',
            disabled: c.share,
            title: c.hasPassword ? null : NEED_PASSWORD,
          });
          await shell.close();
        });
  }

  test(
      'the peer-ID field takes at most 11 characters and the ID is sent trimmed, inner spaces kept',
      async () => {
        const shell = await openPage(env, {auto: {start_viewing: NO_ANSWER}});
        await shell.page.locator(PEER_ID).pressSequentially(' 123 456 7890');
        assert.equal((await connectionScreen(shell)).peerId, ' 123 456 78');
        await shell.page.fill(PEER_PASSWORD, 'секрет');
        await shell.page.click(VIEW);
        const [call] = await shell.calls('start_viewing');
        assert.equal(call.argsJson, '{"peerId":"123 456 78","password":"секрет"}');
        await shell.close();
      });
});

describe('starting a session', () => {
  for (const kind of ['viewing', 'sharing']) {
    const cmd = kind === 'viewing' ? 'start_viewing' : 'share_screen';
    test(
        `${kind}: busy texts while running; a refusal shows, fields stay, buttons come back`,
        async () => {
          const shell = await openPage(env, {auto: {[cmd]: NO_ANSWER}});
          await shell.page.fill(PEER_ID, ' 111-222 ');
          await shell.page.fill(PEER_PASSWORD, 'pw');
          await shell.page.click(kind === 'viewing' ? VIEW : SHARE);

          const [call] = await shell.calls(cmd);
          assert.deepEqual(
              call.args,
              kind === 'viewing' ? {peerId: '111-222', password: 'pw'} : {peerId: '111-222'});
          let shown = await connectionScreen(shell);
          assert.deepEqual(shown.view, {
            text: kind === 'viewing' ? 'Подключение…' : 'Смотреть экран',
            disabled: true,
            title: null,
          });
          assert.deepEqual(shown.share, {
            text: kind === 'sharing' ? 'Ждём пароль…' : 'Отдать свой экран',
            disabled: true,
            title: null,
          });
          assert.deepEqual(shown.cancel, {text: 'Отменить', disabled: false, title: null});

          await shell.settle(cmd, {error: 'Ошибка авторизации: Неверный пароль'});
          shown = await connectionScreen(shell);
          assert.equal(shown.error, 'Ошибка авторизации: Неверный пароль');
          assert.equal(shown.peerId, ' 111-222 ');
          assert.equal(shown.peerPassword, 'pw');
          assert.deepEqual(shown.view, {text: 'Смотреть экран', disabled: false, title: null});
          assert.deepEqual(shown.share, {text: 'Отдать свой экран', disabled: false, title: null});
          assert.equal(shown.cancel, null);
          assert.deepEqual(await shell.calls('disconnect'), []);
          await shell.close();
        });

    test(
        `${kind}: Отменить cancels the waiting start, which returns without an error`, async () => {
          const shell = await openPage(env, {auto: {[cmd]: NO_ANSWER, disconnect: NO_ANSWER}});
          await shell.page.fill(PEER_ID, '111-222-333');
          await shell.page.fill(PEER_PASSWORD, 'pw');
          await shell.page.click(kind === 'viewing' ? VIEW : SHARE);
          await shell.page.click(CANCEL);
          assert.equal((await shell.calls('disconnect')).length, 1);
          // A second press asks again; the start still runs until the native side has ended it.
          await shell.page.click(CANCEL);
          assert.equal((await shell.calls('disconnect')).length, 2);
          assert.equal((await connectionScreen(shell)).cancel.text, 'Отменить');
          await shell.settle(cmd, {error: 'Connection error: Подключение отменено'});
          const shown = await connectionScreen(shell);
          assert.equal(shown.error, null);
          assert.equal(shown.cancel, null);
          assert.equal(shown.view.text, 'Смотреть экран');
          assert.equal(shown.peerId, '111-222-333');
          assert.equal(shown.peerPassword, 'pw');
          await shell.close();
        });
  }

  // Only the user's own cancel of the start under way, told by the cancellation's text, is no
  // error.
  const CANCELLED = 'Connection error: Подключение отменено';
  const REFUSED = 'Network error: Сигналинг отказал: unknown peer 111-222-333';
  const cancelCases = [
    {
      name: 'a failure that came before the cancel took effect',
      before: [],
      cancel: true,
      error: REFUSED
    },
    {name: 'a cancellation the user did not ask for', before: [], cancel: false, error: CANCELLED},
    {
      name: 'a cancellation after a cancel of an earlier start',
      before: [CANCELLED],
      cancel: false,
      error: CANCELLED
    },
  ];
  for (const c of cancelCases) {
    test(`a start ended by ${c.name} shows its text`, async () => {
      const shell = await openPage(env, {auto: {start_viewing: NO_ANSWER}});
      await shell.page.fill(PEER_ID, '111-222-333');
      await shell.page.fill(PEER_PASSWORD, 'pw');
      for (const error of c.before) {
        await shell.page.click(VIEW);
        await shell.page.click(CANCEL);
        await shell.settle('start_viewing', {error});
        assert.equal((await connectionScreen(shell)).error, null);
      }
      await shell.page.click(VIEW);
      if (c.cancel)
        await shell.page.click(CANCEL);
      await shell.settle('start_viewing', {error: c.error});
      assert.equal((await connectionScreen(shell)).error, c.error);
      await shell.close();
    });
  }

  test(
      'the error paragraph survives typing and is cleared when the next start begins', async () => {
        const shell = await openPage(env, {auto: {start_viewing: NO_ANSWER}});
        await shell.page.fill(PEER_ID, '1');
        await shell.page.fill(PEER_PASSWORD, 'pw');
        await shell.page.click(VIEW);
        await shell.settle(
            'start_viewing', {error: 'Network error: Timeout waiting for data channel'});
        await shell.page.fill(PEER_ID, '2');
        assert.equal(
            (await connectionScreen(shell)).error,
            'Network error: Timeout waiting for data channel');
        await shell.page.click(VIEW);
        assert.equal((await connectionScreen(shell)).error, null);
        await shell.close();
      });

  test(
      'Enter in the peer-password field starts viewing even with an empty password or a start running',
      async () => {
        const shell = await openPage(env, {auto: {start_viewing: NO_ANSWER}});
        await shell.page.fill(PEER_ID, '  ');
        await shell.page.press(PEER_PASSWORD, 'Enter');
        assert.deepEqual(await shell.calls('start_viewing'), [], 'a blank ID must start nothing');

        await shell.page.fill(PEER_ID, '42');
        await shell.page.press(PEER_PASSWORD, 'Enter');
        await shell.page.fill(PEER_PASSWORD, 'pw');
        await shell.page.press(PEER_PASSWORD, 'Enter');
        assert.deepEqual(
            (await shell.calls('start_viewing')).map((c) => c.argsJson),
            ['{"peerId":"42","password":""}', '{"peerId":"42","password":"pw"}']);
        await shell.close();
      });
});

describe('listening switch', () => {
  test(
      'switching off and on: the box shows the last known state until the answer comes',
      async () => {
        const shell = await openPage(env, {auto: {go_offline: NO_ANSWER}});
        assert.deepEqual(
            (await connectionScreen(shell)).toggle,
            {checked: true, text: 'Доступен для подключений'});

        await shell.page.click(TOGGLE);
        assert.equal((await shell.calls('go_offline')).length, 1);
        assert.equal((await connectionScreen(shell)).toggle.checked, true);
        await shell.page.click(TOGGLE);
        assert.equal(
            (await shell.calls('go_offline')).length, 2,
            'no busy state: a second click calls again');

        await shell.settle('go_offline', {value: null});
        assert.deepEqual((await connectionScreen(shell)).toggle, {
          checked: false,
          text: 'Подключиться к этой машине нельзя',
        });

        // The status text belongs to the label, so clicking it switches too.
        await shell.setAuto('go_online', {error: 'Сигналинг не поднялся'});
        await shell.page.click('.listen-toggle span');
        assert.equal((await shell.calls('go_online')).length, 2);
        const shown = await connectionScreen(shell);
        assert.equal(shown.error, 'Сигналинг не поднялся');
        assert.equal(shown.toggle.checked, false);

        await shell.setAuto('go_online', {value: 'Online'});
        await shell.page.click(TOGGLE);
        assert.deepEqual(await connectionScreen(shell), {
          ...shown,
          toggle: {checked: true, text: 'Доступен для подключений'},
          error: null,
        });
        await shell.close();
      });

  test(
      'switched off, it stays off on the screens that follow a session until switched on again',
      async () => {
        const shell = await openPage(env, {auto: {go_offline: {value: null}}});
        const goOnline = async () => (await shell.calls('go_online')).length;
        // After a session, the screen is mounted anew.
        const viewAndBack = async () => {
          await shell.page.fill(PEER_ID, '123-456-789');
          await shell.page.fill(PEER_PASSWORD, 'pw');
          await shell.page.click(VIEW);
          await shell.page.click('.toolbar button');
          await shell.waitForCalls('is_listening', ++mounts);
        };
        let mounts = 1;
        await shell.page.click(TOGGLE);
        assert.equal((await shell.calls('go_offline')).length, 1);
        for (let i = 0; i < 2; i++) {
          await viewAndBack();
          assert.equal(await goOnline(), 1, `mount ${mounts} went online by itself`);
          assert.deepEqual(
              (await connectionScreen(shell)).toggle,
              {checked: false, text: 'Подключиться к этой машине нельзя'});
        }

        await shell.page.click(TOGGLE);
        assert.equal(await goOnline(), 2);
        await viewAndBack();
        assert.equal(await goOnline(), 3, 'switched on again, the next screen goes online');
        assert.equal((await connectionScreen(shell)).toggle.checked, true);

        // A switch-off that failed is no choice made.
        await shell.setAuto('go_offline', {error: 'offline failed'});
        await shell.page.click(TOGGLE);
        await viewAndBack();
        assert.equal(await goOnline(), 4);
        await shell.close();
      });

  test('a refused switch-off shows its text and keeps listening', async () => {
    const shell = await openPage(env, {auto: {go_offline: {error: 'offline failed'}}});
    await shell.page.click(TOGGLE);
    const shown = await connectionScreen(shell);
    assert.equal(shown.error, 'offline failed');
    assert.deepEqual(shown.toggle, {checked: true, text: 'Доступен для подключений'});
    await shell.close();
  });
});

describe('listening that ends by itself', () => {
  test('the poll unticks the switch once the native side has stopped listening', async () => {
    const shell = await openPage(env, {clock: true});
    const toggle = async () => (await connectionScreen(shell)).toggle;
    await shell.runFor(5000);
    assert.deepEqual(await toggle(), {checked: true, text: 'Доступен для подключений'});
    await shell.fake(() => window.__fake.listening = false);
    await shell.runFor(4999);
    assert.equal((await toggle()).checked, true, 'learned before the poll');
    await shell.runFor(1);
    assert.deepEqual(await toggle(), {checked: false, text: 'Подключиться к этой машине нельзя'});
    // The switch asks to listen again rather than to stop.
    await shell.page.click(TOGGLE);
    assert.equal((await shell.calls('go_online')).length, 2);
    assert.deepEqual(await shell.calls('go_offline'), []);
    assert.deepEqual(await toggle(), {checked: true, text: 'Доступен для подключений'});
    await shell.close();
  });

  const races = [
    {name: 'asked before a switch-off and answered after it', from: true, askFirst: true},
    {name: 'asked before a switch-on and answered after it', from: false, askFirst: true},
    {name: 'asked while a switch-off was on its way', from: true, askFirst: false},
    {name: 'asked while a switch-on was on its way', from: false, askFirst: false},
  ];
  for (const c of races) {
    test(`a poll ${c.name} leaves the switch as the user set it`, async () => {
      const shell = await openPage(env, {clock: true, auto: {go_offline: {value: null}}});
      const checked = async () => (await connectionScreen(shell)).toggle.checked;
      if (!c.from)
        await shell.page.click(TOGGLE);
      assert.equal(await checked(), c.from);
      const cmd = c.from ? 'go_offline' : 'go_online';
      await shell.setAuto(cmd, NO_ANSWER);
      await shell.setAuto('is_listening', NO_ANSWER);
      if (c.askFirst) {
        await shell.runFor(5000);
        await shell.page.click(TOGGLE);
      } else {
        await shell.page.click(TOGGLE);
        await shell.runFor(5000);
      }
      await shell.settle(cmd, {value: c.from ? null : 'Online'});
      assert.equal(await checked(), !c.from);
      // What the native side said before the switch took effect.
      await shell.settle('is_listening', {value: c.from});
      assert.equal(await checked(), !c.from);

      // The next poll, which nothing raced, counts.
      await shell.setAuto('is_listening', {value: c.from});
      await shell.runFor(5000);
      assert.equal(await checked(), c.from);
      await shell.close();
    });
  }
});

describe('first password', () => {
  const firstStart = {has_password: {value: false}, go_online: {error: NEED_PASSWORD}};

  test(
      'without a password: the set-password block, then after a save the switch, and the refused go-online is made again',
      async () => {
        const shell = await openPage(env, {auto: {...firstStart, set_password: NO_ANSWER}});
        let shown = await connectionScreen(shell);
        assert.equal(shown.toggle, null);
        assert.equal(shown.setPassword, true);
        assert.equal(
            shown.error, null, 'the automatic go-online\'s refusal belongs to the console');
        assert.deepEqual(shown.save, {text: 'Сохранить пароль', disabled: true, title: null});
        assert.equal(
            await shell.page.getAttribute(NEW_PASSWORD, 'placeholder'), 'не короче 6 символов');

        await shell.page.fill(NEW_PASSWORD, 'secret');
        await shell.page.click(SAVE);
        assert.equal((await shell.calls('set_password'))[0].argsJson, '{"password":"secret"}');
        shown = await connectionScreen(shell);
        assert.deepEqual(shown.save, {text: 'Сохраняем…', disabled: true, title: null});

        await shell.setAuto('go_online', NO_ANSWER);
        await shell.settle('set_password', {value: null});
        shown = await connectionScreen(shell);
        assert.equal(shown.setPassword, false);
        assert.deepEqual(shown.toggle, {checked: false, text: 'Подключиться к этой машине нельзя'});
        assert.deepEqual(shown.share, {text: 'Отдать свой экран', disabled: true, title: null});
        // The status poll runs on its own timer (a slow run sees its ticks): not part of this flow.
        const flow = (await shell.commands()).filter((cmd) => cmd !== 'signaling_online');
        assert.deepEqual(flow, [
          'get_session_id',
          'has_password',
          'is_listening',
          'go_online',
          'set_password',
          'go_online',
        ]);
        assert.equal((await shell.calls('go_online'))[1].argsJson, '{}');
        await shell.settle('go_online', {value: 'Online'});
        assert.deepEqual(
            (await connectionScreen(shell)).toggle,
            {checked: true, text: 'Доступен для подключений'});
        // The password stays stored: no further save brings a third call.
        assert.equal((await shell.calls('go_online')).length, 2);
        await shell.close();
      });

  test('the save button counts UTF-16 units against the minimum of 6', async () => {
    const shell = await openPage(env, {auto: firstStart});
    for (const [text, disabled] of [
             ['', true],
             ['12345', true],
             ['123456', false],
             ['😀😀😀', false],
             ['😀😀', true],
    ]) {
      await shell.page.fill(NEW_PASSWORD, text);
      assert.equal((await connectionScreen(shell)).save.disabled, disabled, JSON.stringify(text));
    }
    await shell.close();
  });

  test(
      'Enter saves even a short password; the refusal shows and the field keeps its text',
      async () => {
        const shell = await openPage(env, {
          auto:
              {...firstStart, set_password: {error: 'Connection error: Пароль короче 6 символов'}},
        });
        await shell.page.fill(NEW_PASSWORD, 'abc');
        await shell.page.press(NEW_PASSWORD, 'Enter');
        assert.equal((await shell.calls('set_password'))[0].argsJson, '{"password":"abc"}');
        const shown = await connectionScreen(shell);
        assert.equal(shown.error, 'Connection error: Пароль короче 6 символов');
        assert.equal(shown.newPassword, 'abc');
        assert.deepEqual(shown.save, {text: 'Сохранить пароль', disabled: true, title: null});
        assert.equal(shown.setPassword, true);
        await shell.close();
      });
});

describe('copy button', () => {
  test('copies the ID as shown, also before it is known', async () => {
    const shell = await openPage(env, {auto: {get_session_id: NO_ANSWER}});
    await shell.page.click('.copy-btn');
    await shell.settle('get_session_id', {value: '555-000-111'});
    await shell.page.click('.copy-btn');
    assert.deepEqual(await shell.fake(() => window.__fake.clipboard), ['...', '555-000-111']);
    await shell.close();
  });
});
