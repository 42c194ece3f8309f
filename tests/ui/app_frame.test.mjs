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
              ['P', 'Окно можно свернуть — передача продолжится.'],
              ['BUTTON', 'Прекратить'],
            ]);
        // The unmounted screen's poll has stopped.
        await shell.runFor(20000);
        assert.deepEqual(await shell.calls('signaling_online'), []);

        await shell.setAuto('get_session_id', NO_ANSWER);
        await shell.page.click('.sharing-screen button');
        assert.equal((await shell.calls('disconnect')).length, 1);
        assert.deepEqual(await screenOf(shell), ['connection-screen'], 'waited for disconnect');
        const shown = await connectionScreen(shell);
        assert.equal(shown.sessionId, '...');
        assert.equal(shown.peerId, '');
        assert.equal(shown.peerPassword, '');
        // A fresh mount: its own queries, a new automatic go-online and a new poll timer.
        assert.deepEqual((await shell.commands()).slice(-4), [
          'get_session_id',
          'has_password',
          'is_listening',
          'go_online',
        ]);
        assert.equal((await shell.calls('go_online')).length, 2);
        await shell.runFor(5000);
        assert.equal((await shell.calls('signaling_online')).length, 1);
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
