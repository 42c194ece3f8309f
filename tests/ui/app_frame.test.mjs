import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {openPage, useBrowser} from './harness.mjs';
import {connectionScreen, PEER_ID, PEER_PASSWORD, SHARE, VIEW} from './screen_state.mjs';

const env = useBrowser();
const NO_ANSWER = null;

// Which screen fills the frame, by the class of its one child.
function screenOf(shell) {
  return shell.page.evaluate(
      () => [...document.querySelector('#root > .app').children].map((c) => c.className));
}

async function start(shell, kind) {
  await shell.page.fill(PEER_ID, '123-456-789');
  await shell.page.fill(PEER_PASSWORD, 'pw');
  await shell.page.click(kind === 'viewing' ? VIEW : SHARE);
}

describe('modes', () => {
  test(
      'sharing: the panel replaces the screen; Прекратить returns at once to a fresh screen',
      async () => {
        const shell = await openPage(env, {clock: true, auto: {disconnect: NO_ANSWER}});
        await start(shell, 'sharing');
        assert.deepEqual(await screenOf(shell), ['sharing-screen']);
        assert.deepEqual(
            await shell.page.evaluate(
                () => [...document.querySelector('.sharing-screen').children].map(
                    (c) => [c.tagName, c.textContent])),
            [
              ['H2', 'Ваш экран доступен собеседнику'],
              ['P', 'Экран смотрит 123-456-789'],
              ['P', 'Окно можно свернуть — передача продолжится.'],
              ['BUTTON', 'Прекратить'],
            ]);
        // The unmounted screen's poll has stopped.
        const polled = (await shell.calls('signaling_online')).length;
        await shell.runFor(20000);
        assert.equal((await shell.calls('signaling_online')).length, polled);

        await shell.setAuto('get_session_id', NO_ANSWER);
        await shell.page.click('.sharing-screen button');
        assert.equal((await shell.calls('disconnect')).length, 1);
        assert.deepEqual(await screenOf(shell), ['connection-screen'], 'waited for disconnect');
        const shown = await connectionScreen(shell);
        assert.equal(shown.sessionId, '...');
        assert.equal(shown.peerId, '');
        assert.equal(shown.peerPassword, '');
        // A fresh mount: its own queries, a new automatic go-online and a new poll timer.
        const commands = await shell.commands();
        assert.deepEqual(commands.slice(commands.lastIndexOf('disconnect') + 1, -1), [
          'get_session_id',
          'has_password',
          'is_listening',
          'go_online',
        ]);
        assert.equal(commands.at(-1), 'signaling_online', 'asked at once after going online');
        assert.equal((await shell.calls('go_online')).length, 2);
        await shell.runFor(5000);
        assert.equal((await shell.calls('signaling_online')).length, polled + 2);
        await shell.close();
      });

  test(
      'viewing: the remote view replaces the screen; Отключиться returns to a fresh screen',
      async () => {
        const shell = await openPage(env, {auto: {disconnect: {error: 'disconnect failed'}}});
        await start(shell, 'viewing');
        assert.deepEqual(await screenOf(shell), ['remote-desktop']);
        await shell.page.click('.toolbar button');
        assert.deepEqual(await screenOf(shell), ['connection-screen']);
        assert.deepEqual((await connectionScreen(shell)).peerPassword, '');
        assert.ok(shell.errors().includes('disconnect failed'), String(shell.errors()));
        await shell.close();
      });

  test('a failed start stays on the same screen without calling disconnect', async () => {
    const shell = await openPage(
        env, {auto: {share_screen: {error: 'Connection error: Not connected to signaling'}}});
    await start(shell, 'sharing');
    assert.deepEqual(await screenOf(shell), ['connection-screen']);
    const shown = await connectionScreen(shell);
    assert.equal(shown.error, 'Connection error: Not connected to signaling');
    assert.equal(shown.peerId, '123-456-789');
    assert.deepEqual(await shell.calls('disconnect'), []);
    assert.equal((await shell.calls('go_online')).length, 1, 'the screen must not be mounted anew');
    await shell.close();
  });

  test('answers reaching an unmounted screen change nothing', async () => {
    const shell = await openPage(env, {auto: {start_viewing: NO_ANSWER}});
    await shell.page.fill(PEER_ID, '1');
    await shell.page.fill(PEER_PASSWORD, 'pw');
    await shell.page.press(PEER_PASSWORD, 'Enter');
    await shell.page.press(PEER_PASSWORD, 'Enter');
    assert.equal((await shell.calls('start_viewing')).length, 2);
    await shell.settle('start_viewing', {value: 'Viewing'});
    assert.deepEqual(await screenOf(shell), ['remote-desktop']);
    await shell.settle('start_viewing', {error: 'Connection error: Подключение отменено'});
    assert.deepEqual(await screenOf(shell), ['remote-desktop']);
    await shell.close();
  });
});

describe('following the session', () => {
  const active = (id, role, peerId = '444-555-666') =>
      ({value: {id, role, peerId, active: true, end: null, detail: ''}});
  const ended = (id, role, end, detail = '') =>
      ({value: {id, role, peerId: '444-555-666', active: false, end, detail}});
  const errorShown = async (shell) => (await connectionScreen(shell)).error;

  const ends = [
    {end: 'closed', detail: 'Data channel closed', text: 'Собеседник завершил сеанс'},
    {
      end: 'lost',
      detail: 'Nothing received from the peer for 5012 ms',
      text: 'Связь с собеседником потеряна'
    },
    {
      end: 'failed',
      detail: 'DTLS connection failed',
      text: 'Сеанс прерван: DTLS connection failed'
    },
  ];
  for (const {end, detail, text} of ends) {
    test(
        `viewing, the peer's end (${end}): back to the connection screen, saying why`, async () => {
          const shell = await openPage(env, {clock: true});
          await shell.script(
              'session_status',
              [active(3, 'viewing'), active(3, 'viewing'), ended(3, 'viewing', end, detail)]);
          await start(shell, 'viewing');
          await shell.runFor(2000);
          assert.deepEqual(await screenOf(shell), ['remote-desktop'], 'left a running session');
          await shell.runFor(1000);
          assert.deepEqual(await screenOf(shell), ['connection-screen']);
          assert.equal(await errorShown(shell), text);
          assert.deepEqual(await shell.calls('disconnect'), []);
          await shell.close();
        });
  }

  test('viewing, a newer session in its place: back, saying that it ended', async () => {
    const shell = await openPage(env, {clock: true});
    await shell.script('session_status', [active(3, 'viewing'), active(4, 'sharing')]);
    await start(shell, 'viewing');
    await shell.runFor(2000);
    assert.deepEqual(await screenOf(shell), ['connection-screen']);
    assert.equal(await errorShown(shell), 'Сеанс завершён');
    await shell.close();
  });

  test('an answer to a question asked before the view began does not end it', async () => {
    const shell = await openPage(env, {clock: true, auto: {session_status: NO_ANSWER}});
    await shell.runFor(1000);
    await start(shell, 'viewing');
    await shell.settle('session_status', ended(2, 'viewing', 'closed'));
    await shell.setAuto('session_status', active(3, 'viewing'));
    await shell.runFor(1000);
    assert.deepEqual(await screenOf(shell), ['remote-desktop']);
    await shell.close();
  });

  test(
      'a viewer connects in the background: the panel names it, and its end brings the screen back',
      async () => {
        const shell = await openPage(env, {clock: true});
        await shell.runFor(1000);
        assert.deepEqual(await screenOf(shell), ['connection-screen']);
        await shell.script('session_status', [
          active(5, 'sharing'), active(5, 'sharing'),
          ended(5, 'sharing', 'lost', 'ICE connection failed')
        ]);
        await shell.runFor(1000);
        assert.deepEqual(await screenOf(shell), ['sharing-screen']);
        assert.equal(
            await shell.page.textContent('.sharing-screen .peer'), 'Экран смотрит 444-555-666');
        await shell.runFor(1000);
        assert.deepEqual(await screenOf(shell), ['sharing-screen']);
        await shell.runFor(1000);
        assert.deepEqual(await screenOf(shell), ['connection-screen']);
        assert.equal(await errorShown(shell), 'Связь с собеседником потеряна');
        await shell.close();
      });

  test(
      'Прекратить: the session it ended does not come back while still reported, the next one does',
      async () => {
        const shell =
            await openPage(env, {clock: true, auto: {session_status: active(5, 'sharing')}});
        await shell.runFor(1000);
        await shell.page.click('.sharing-screen button');
        assert.equal((await shell.calls('disconnect')).length, 1);
        await shell.runFor(3000);
        assert.deepEqual(await screenOf(shell), ['connection-screen']);
        assert.equal(await errorShown(shell), null);
        await shell.setAuto('session_status', active(6, 'sharing', '777-888-999'));
        await shell.runFor(1000);
        assert.deepEqual(await screenOf(shell), ['sharing-screen']);
        assert.equal(
            await shell.page.textContent('.sharing-screen .peer'), 'Экран смотрит 777-888-999');
        await shell.close();
      });
});
