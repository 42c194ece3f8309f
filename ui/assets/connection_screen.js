import {element, place} from './element.js';
import {invoke} from './invoke.js';

export const MIN_PASSWORD_LENGTH = 6;
const SIGNALING_POLL_MS = 5000;
const NEED_PASSWORD = 'Сначала задайте пароль доступа';
// What a start that `disconnect` has cancelled fails with.
const CANCELLED = 'Connection error: Подключение отменено';

// Set when the user switches listening off, cleared when the user switches it on: while set, a
// screen shown again does not go online by itself. Lasts as long as the page.
let switchedOff = false;

// The own ID, the listening switch or the first password, and the two starts. Lives from mount()
// to unmount(); answers that arrive after unmount() change nothing. `notice` is the first text of
// the error paragraph. Callbacks to the frame: onConnect() when a start begins,
// onConnected(kind, peerId) when it succeeded ("viewing" or "sharing"), onCancel() when it
// failed. While a start waits, "Отменить" asks the native side to cancel it (`disconnect`
// cancels every wait for a peer), and the start then fails; failing with the cancellation's own
// text after the user's own cancel, it returns to the screen without an error.
export class ConnectionScreen {
  constructor({notice = null, onConnect, onConnected, onCancel}) {
    this.callbacks = {onConnect, onConnected, onCancel};
    this.mounted = false;
    this.state = {
      sessionId: '...',
      peerIdText: '',
      peerPassword: '',
      busyKind: null,
      errorText: notice,
      hasPassword: true,
      newPassword: '',
      saving: false,
      listening: false,
      signalingOnline: true,
    };
    this.autoOnlineStarted = false;
    // Counts the presses of "Отменить".
    this.cancels = 0;
    // Counts the starts and ends of the switches to listening, the automatic one included.
    this.switches = 0;
    this.build();
  }

  build() {
    this.sessionIdCode = element('code', {class: 'session-id'});
    const copyButton = element('button', {
      class: 'copy-btn',
      text: 'Копировать',
      on: {click: () => this.copySessionId()},
    });

    this.listenCheckbox = element('input', {
      type: 'checkbox',
      on: {change: () => this.toggleListening()},
    });
    this.listenStatus = element('span');
    this.listenToggle =
        element('label', {class: 'listen-toggle'}, this.listenCheckbox, this.listenStatus);

    this.newPasswordInput = element('input', {
      type: 'password',
      placeholder: `не короче ${MIN_PASSWORD_LENGTH} символов`,
      on: {
        input: () => this.setState({newPassword: this.newPasswordInput.value}),
        keydown: (e) => e.key === 'Enter' && this.savePassword(),
      },
    });
    this.saveButton = element('button', {
      class: 'connect-btn',
      on: {click: () => this.savePassword()},
    });
    this.setPasswordBlock = element(
        'div', {class: 'set-password'}, element('label', {text: 'Пароль доступа к вашему экрану:'}),
        this.newPasswordInput, this.saveButton);

    this.peerIdInput = element('input', {
      type: 'text',
      placeholder: 'XXX-XXX-XXX',
      maxlength: '11',
      on: {input: () => this.setState({peerIdText: this.peerIdInput.value})},
    });
    this.peerPasswordInput = element('input', {
      type: 'password',
      placeholder: 'пароль',
      on: {
        input: () => this.setState({peerPassword: this.peerPasswordInput.value}),
        keydown: (e) => e.key === 'Enter' && this.startSession('viewing'),
      },
    });
    this.viewButton = element('button', {
      class: 'connect-btn',
      on: {click: () => this.startSession('viewing')},
    });
    this.shareButton = element('button', {
      class: 'share-btn',
      on: {click: () => this.startSession('sharing')},
    });
    this.cancelButton = element('button', {
      class: 'cancel-btn',
      text: 'Отменить',
      on: {click: () => this.cancelStart()},
    });
    this.connectTo = element(
        'div', {class: 'connect-to'}, element('label', {text: 'ID собеседника:'}), this.peerIdInput,
        element('label', {text: 'Его пароль доступа:'}), this.peerPasswordInput, this.viewButton,
        this.shareButton);

    this.errorParagraph = element('p', {class: 'error'});

    this.card = element(
        'div', {class: 'card'}, element('h1', {text: 'Vantu'}),
        element(
            'div', {class: 'your-id'}, element('p', {text: 'Ваш ID:'}), this.sessionIdCode,
            copyButton),
        this.connectTo);
    this.root = element('div', {class: 'connection-screen'}, this.card);
  }

  mount(parent) {
    this.mounted = true;
    this.render();
    parent.append(this.root);

    this.background('get_session_id', (sessionId) => this.setState({sessionId}));
    this.background('has_password', (hasPassword) => this.setState({hasPassword}));
    this.background('is_listening', (listening) => this.setState({listening}));
    // Each tick asks anew, whether or not the previous answer has come. Listening also ends
    // without the user (the server refused, a broken request): the switch follows it.
    this.pollTimer = setInterval(() => {
      this.background('signaling_online', (signalingOnline) => this.setState({signalingOnline}));
      this.pollListening();
    }, SIGNALING_POLL_MS);
    this.autoOnline();
  }

  unmount() {
    this.mounted = false;
    clearInterval(this.pollTimer);
    this.root.remove();
  }

  // An answer that raced a switch of the user's (begun or finished while it was on its way)
  // may tell the state from before the switch: it is ignored.
  pollListening() {
    const switches = this.switches;
    this.background('is_listening', (listening) => {
      if (switches === this.switches)
        this.setState({listening});
    });
  }

  // A call whose failure only the developer console learns about.
  background(cmd, onAnswer) {
    invoke(cmd, {}).then((value) => this.mounted && onAnswer(value), (e) => console.error(e));
  }

  // Once per mount, as soon as a password is known to be stored, unless the user has switched
  // listening off; `hasPassword` starts true, so this normally fires at mount, before
  // `has_password` has answered. A refused call (no password yet) is made again once a password
  // is stored. Any other refusal (an unusable SIGNALING_URL, an unreachable server) is a failure
  // the user has to see, or the switch would only read off: the error paragraph shows it, unless
  // it already says something.
  autoOnline() {
    if (!this.state.hasPassword || this.autoOnlineStarted || switchedOff)
      return;
    this.autoOnlineStarted = true;
    this.switches++;
    invoke('go_online', {})
        .then(
            () => this.wentOnline(),
            (e) => {
              this.autoOnlineStarted = false;
              console.error('Режим ожидания не включился:', e);
              if (String(e) !== NEED_PASSWORD && !this.state.errorText)
                this.setState({errorText: String(e)});
            })
        .finally(() => this.switches++);
  }

  // The status of the connection that go_online has just brought up, not the last poll's.
  wentOnline() {
    this.setState({listening: true});
    this.background('signaling_online', (signalingOnline) => this.setState({signalingOnline}));
  }

  setState(patch) {
    if (!this.mounted)
      return;
    const hadPassword = this.state.hasPassword;
    Object.assign(this.state, patch);
    this.render();
    if (this.state.hasPassword !== hadPassword)
      this.autoOnline();
  }

  copySessionId() {
    const text = this.state.sessionId;
    Promise.resolve().then(() => navigator.clipboard.writeText(text)).catch(() => {});
  }

  async toggleListening() {
    const {listening} = this.state;
    this.setState({errorText: null});
    this.switches++;
    try {
      if (listening) {
        await invoke('go_offline', {});
        switchedOff = true;
        this.setState({listening: false});
      } else {
        switchedOff = false;
        await invoke('go_online', {});
        this.wentOnline();
      }
    } catch (e) {
      this.setState({errorText: String(e)});
    }
    this.switches++;
  }

  async savePassword() {
    this.setState({saving: true, errorText: null});
    try {
      await invoke('set_password', {password: this.state.newPassword});
      this.setState({hasPassword: true, newPassword: ''});
    } catch (e) {
      this.setState({errorText: String(e)});
    }
    this.setState({saving: false});
  }

  cancelStart() {
    this.cancels++;
    invoke('disconnect', {}).catch((e) => console.error(e));
  }

  async startSession(kind) {
    const id = this.state.peerIdText.trim();
    if (!id)
      return;
    if (kind === 'sharing' && !this.state.hasPassword) {
      this.setState({errorText: NEED_PASSWORD});
      return;
    }
    this.setState({busyKind: kind, errorText: null});
    const cancelsBefore = this.cancels;
    this.callbacks.onConnect();
    try {
      if (kind === 'viewing') {
        await invoke('start_viewing', {peerId: id, password: this.state.peerPassword});
      } else {
        await invoke('share_screen', {peerId: id});
      }
      if (!this.mounted)
        return;
      this.setState({peerPassword: ''});
      this.callbacks.onConnected(kind, id);
    } catch (e) {
      if (!this.mounted)
        return;
      // Another failure, or a cancel the user did not ask for here, is an error to show.
      const ownCancel = String(e) === CANCELLED && this.cancels > cancelsBefore;
      if (!ownCancel)
        this.setState({errorText: String(e)});
      this.callbacks.onCancel();
    }
    this.setState({busyKind: null});
  }

  render() {
    const s = this.state;
    this.sessionIdCode.textContent = s.sessionId;

    place(this.listenToggle, s.hasPassword, this.card, this.connectTo);
    // Also undoes a click's own toggle: the switch shows what the page last learned.
    this.listenCheckbox.checked = s.listening;
    this.listenStatus.textContent = !s.listening ? 'Подключиться к этой машине нельзя' :
        s.signalingOnline ? 'Доступен для подключений' :
                            'Нет связи с сервером, восстанавливаем…';

    place(this.setPasswordBlock, !s.hasPassword, this.card, this.connectTo);
    setValue(this.newPasswordInput, s.newPassword);
    this.saveButton.textContent = s.saving ? 'Сохраняем…' : 'Сохранить пароль';
    this.saveButton.disabled = s.saving || s.newPassword.length < MIN_PASSWORD_LENGTH;

    setValue(this.peerIdInput, s.peerIdText);
    setValue(this.peerPasswordInput, s.peerPassword);
    const noId = s.peerIdText.trim() === '';
    this.viewButton.textContent = s.busyKind === 'viewing' ? 'Подключение…' : 'Смотреть экран';
    this.viewButton.disabled = s.busyKind !== null || noId || s.peerPassword === '';
    this.shareButton.textContent = s.busyKind === 'sharing' ? 'Ждём пароль…' : 'Отдать свой экран';
    this.shareButton.disabled = s.busyKind !== null || noId || !s.hasPassword;
    if (s.hasPassword) {
      this.shareButton.removeAttribute('title');
    } else {
      this.shareButton.title = NEED_PASSWORD;
    }
    place(this.cancelButton, s.busyKind !== null, this.connectTo);

    this.errorParagraph.textContent = s.errorText ?? '';
    place(this.errorParagraph, Boolean(s.errorText), this.card);
  }
}

// Writes only a real change, so that typing keeps its caret.
function setValue(input, value) {
  if (input.value !== value)
    input.value = value;
}
