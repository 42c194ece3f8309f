import {ConnectionScreen} from './connection_screen.js';
import {element} from './element.js';
import {invoke} from './invoke.js';
import {RemoteView} from './remote_view.js';

// The application frame: one mode value decides what fills the window. "idle" and "connecting"
// share one mounted connection screen; "viewing" shows the remote view, "sharing" the sharing
// panel. Every change of screen unmounts the old one and mounts a fresh one.
export class App {
  constructor(root) {
    this.mode = 'idle';
    this.screen = null;
    this.frame = element('div', {class: 'app'});
    root.append(this.frame);
    this.show();
  }

  setMode(mode) {
    const before = screenOf(this.mode);
    this.mode = mode;
    if (screenOf(mode) !== before)
      this.show();
  }

  show() {
    this.screen?.unmount();
    const onDisconnect = () => this.handleDisconnect();
    switch (screenOf(this.mode)) {
      case 'viewing':
        this.screen = new RemoteView({onDisconnect});
        break;
      case 'sharing':
        this.screen = new SharingScreen({onDisconnect});
        break;
      default:
        this.screen = new ConnectionScreen({
          onConnect: () => this.setMode('connecting'),
          onConnected: (kind) => this.setMode(kind),
          onCancel: () => this.setMode('idle'),
        });
    }
    this.screen.mount(this.frame);
  }

  // Back to the connection screen at once, however long `disconnect` takes or whether it fails.
  handleDisconnect() {
    invoke('disconnect', {}).catch((e) => console.error(e));
    this.setMode('idle');
  }
}

function screenOf(mode) { return mode === 'viewing' || mode === 'sharing' ? mode : 'connection'; }

class SharingScreen {
  constructor({onDisconnect}) {
    this.root = element(
        'div', {class: 'sharing-screen'}, element('h2', {text: 'Ваш экран доступен собеседнику'}),
        element('p', {text: 'Окно можно свернуть — передача продолжится.'}),
        element('button', {text: 'Прекратить', on: {click: () => onDisconnect()}}));
  }

  mount(parent) { parent.append(this.root); }

  unmount() { this.root.remove(); }
}
