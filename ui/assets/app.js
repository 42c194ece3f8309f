import {ConnectionScreen} from './connection_screen.js';
import {element} from './element.js';
import {invoke} from './invoke.js';
import {RemoteView} from './remote_view.js';

// How often the frame asks how the latest session stands.
export const SESSION_POLL_MS = 1000;

// What the connection screen says after a session that ended without the user ending it here.
export const END_TEXTS = {
  closed: 'Собеседник завершил сеанс',
  lost: 'Связь с собеседником потеряна',
  failed: 'Сеанс прерван: ',
  replaced: 'Сеанс завершён',
};

// The application frame: one mode value decides what fills the window. "idle" and "connecting"
// share one mounted connection screen; "viewing" shows the remote view, "sharing" the sharing
// panel. Every change of screen unmounts the old one and mounts a fresh one.
//
// The frame follows the native side's latest session (`session_status`): it leaves the remote
// view or the sharing panel for the connection screen once the session it shows has ended,
// saying why, and shows the sharing panel when a viewer connects in the background.
export class App {
  constructor(root) {
    this.mode = 'idle';
    this.screen = null;
    // The session the remote view or the sharing panel shows, once the status has named it.
    this.shown = null;
    // A session the user ended here, which a late status may still report as running.
    this.dismissed = null;
    // Status answers to questions asked before the latest change of mode are stale.
    this.asked = 0;
    this.changedAt = 0;
    this.frame = element('div', {class: 'app'});
    root.append(this.frame);
    this.show({});
    setInterval(() => this.pollSession(), SESSION_POLL_MS);
  }

  // `peerId`: the peer of the sharing panel; `notice`: the connection screen's first error text.
  setMode(mode, {peerId = null, notice = null} = {}) {
    const before = screenOf(this.mode);
    this.mode = mode;
    this.changedAt = this.asked;
    if (screenOf(mode) !== before) {
      this.shown = null;
      this.show({peerId, notice});
    }
  }

  show({peerId, notice}) {
    this.screen?.unmount();
    const onDisconnect = () => this.handleDisconnect();
    switch (screenOf(this.mode)) {
      case 'viewing':
        this.screen = new RemoteView({onDisconnect});
        break;
      case 'sharing':
        this.screen = new SharingScreen({onDisconnect, peerId});
        break;
      default:
        this.screen = new ConnectionScreen({
          notice,
          onConnect: () => this.setMode('connecting'),
          onConnected: (kind, id) => this.setMode(kind, {peerId: id}),
          onCancel: () => this.setMode('idle'),
        });
    }
    this.screen.mount(this.frame);
  }

  // Back to the connection screen at once, however long `disconnect` takes or whether it fails.
  handleDisconnect() {
    invoke('disconnect', {}).catch((e) => console.error(e));
    this.dismissed = this.shown;
    this.setMode('idle');
  }

  pollSession() {
    const asked = ++this.asked;
    // A failed question is asked again at the next poll; logging each would flood the console.
    invoke('session_status', {})
        .then((status) => asked > this.changedAt && this.follow(status), () => {});
  }

  follow(status) {
    const screen = screenOf(this.mode);
    if (screen === 'connection') {
      if (status?.active && status.role === 'sharing' && status.id !== this.dismissed) {
        this.setMode('sharing', {peerId: status.peerId});
        this.shown = status.id;
      }
      return;
    }
    if (!status)
      return;
    if (this.shown === null && status.role === screen)
      this.shown = status.id;
    if (status.id !== this.shown) {
      this.setMode('idle', {notice: END_TEXTS.replaced});
    } else if (!status.active) {
      this.setMode('idle', {notice: endText(status)});
    } else if (screen === 'sharing') {
      this.screen.setPeer(status.peerId);
    }
  }
}

function screenOf(mode) { return mode === 'viewing' || mode === 'sharing' ? mode : 'connection'; }

// Nothing for a session that ended here: the user knows.
function endText({end, detail}) {
  if (end === 'failed')
    return END_TEXTS.failed + detail;
  return END_TEXTS[end] ?? null;
}

// The own screen goes to the peer: who watches, and the button that ends it.
class SharingScreen {
  constructor({onDisconnect, peerId}) {
    this.peer = element('p', {class: 'peer'});
    this.root = element(
        'div', {class: 'sharing-screen'}, element('h2', {text: 'Ваш экран доступен собеседнику'}),
        this.peer, element('p', {text: 'Окно можно свернуть — передача продолжится.'}),
        element('button', {text: 'Прекратить', on: {click: () => onDisconnect()}}));
    this.setPeer(peerId);
  }

  setPeer(peerId) { this.peer.textContent = peerId ? `Экран смотрит ${peerId}` : ''; }

  mount(parent) { parent.append(this.root); }

  unmount() { this.root.remove(); }
}
