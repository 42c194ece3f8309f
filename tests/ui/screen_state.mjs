// What the connection screen shows, read from the DOM in one go.
export function connectionScreen(shell) {
  return shell.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const button = (b) =>
        b && {text: b.textContent, disabled: b.disabled, title: b.getAttribute('title')};
    const toggle = q('.listen-toggle');
    return {
      sessionId: q('.session-id')?.textContent,
      toggle: toggle && {
        checked: toggle.querySelector('input').checked,
        text: toggle.querySelector('span').textContent,
      },
      setPassword: Boolean(q('.set-password')),
      newPassword: q('.set-password input')?.value,
      save: button(q('.set-password button')),
      peerId: q('.connect-to input[type=text]')?.value,
      peerPassword: q('.connect-to input[type=password]')?.value,
      view: button(q('.connect-to .connect-btn')),
      share: button(q('.connect-to .share-btn')),
      cancel: button(q('.connect-to .cancel-btn')),
      error: q('.card p.error')?.textContent ?? null,
    };
  });
}

export const PEER_ID = '.connect-to input[type=text]';
export const PEER_PASSWORD = '.connect-to input[type=password]';
export const NEW_PASSWORD = '.set-password input';
export const VIEW = '.connect-to .connect-btn';
export const SHARE = '.connect-to .share-btn';
export const CANCEL = '.connect-to .cancel-btn';
export const SAVE = '.set-password button';
export const TOGGLE = '.listen-toggle input';
