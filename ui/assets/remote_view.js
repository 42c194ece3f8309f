import {element} from './element.js';
import {invoke} from './invoke.js';

const EMPTY_PAUSE_MS = 8;
const ERROR_PAUSE_MS = 200;
const HEADER_BYTES = 16;
const BUTTONS = ['Left', 'Middle', 'Right'];

// The peer's screen: pulls frames with `next_frame` one call at a time and draws them into the
// canvas, and sends pointer, wheel and key input with `send_input` without waiting. Lives from
// mount() to unmount(); onDisconnect() is called by the toolbar's button.
export class RemoteView {
  constructor({onDisconnect}) {
    this.running = false;
    this.knownSeq = 0;
    this.frameWidth = 0;
    this.frameHeight = 0;
    this.canvas = null;
    this.context = null;
    // What the peer holds down because this view sent its press and not yet its release: keys
    // by physical key (the name sent, in the order pressed), buttons, and where the pointer was.
    this.heldKeys = new Map();
    this.heldButtons = new Set();
    this.pointerAt = null;

    this.canvasElement = element('canvas', {tabindex: '0'});
    this.root = element(
        'div', {class: 'remote-desktop'},
        element(
            'div', {class: 'toolbar'}, element('span', {class: 'status', text: 'Подключено'}),
            element('button', {text: 'Отключиться', on: {click: () => onDisconnect()}})),
        element('div', {class: 'video-container'}, this.canvasElement));

    const pointer = (kind, withButton) => (e) => {
      const at = this.mapPointer(e);
      if (!at)
        return;
      this.pointerAt = at;
      if (!withButton) {
        this.send({[kind]: at});
        return;
      }
      const button = BUTTONS[e.button];
      if (!button)
        return;
      if (kind === 'MouseDown')
        this.heldButtons.add(button);
      else
        this.heldButtons.delete(button);
      this.send({[kind]: {button, ...at}});
    };
    const key = (kind) => (e) => {
      e.preventDefault();
      // By physical key: the name of a key may change while it is down (Shift let go first).
      if (kind === 'KeyDown')
        this.heldKeys.set(e.code || e.key, e.key);
      else
        this.heldKeys.delete(e.code || e.key);
      this.send({
        [kind]: {
          key: e.key,
          modifiers: {ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey},
        },
      });
    };
    this.canvasListeners = [
      ['mousemove', pointer('MouseMove', false)],
      ['mousedown', pointer('MouseDown', true)],
      ['mouseup', pointer('MouseUp', true)],
      ['wheel', (e) => this.wheel(e), {passive: false}],
      ['contextmenu', (e) => e.preventDefault()],
    ];
    this.windowListeners = [
      ['keydown', key('KeyDown')],
      ['keyup', key('KeyUp')],
      ['blur', () => this.releaseHeld()],
    ];
    const hidden = () => {
      if (document.visibilityState === 'hidden')
        this.releaseHeld();
    };
    this.documentListeners = [['visibilitychange', hidden]];
  }

  mount(parent) {
    parent.append(this.root);
    this.canvas = this.canvasElement;
    for (const [type, fn, opts] of this.canvasListeners)
      this.canvas.addEventListener(type, fn, opts);
    for (const [type, fn] of this.windowListeners)
      window.addEventListener(type, fn);
    for (const [type, fn] of this.documentListeners)
      document.addEventListener(type, fn);
    this.frameLoop();
  }

  unmount() {
    this.running = false;
    for (const [type, fn, opts] of this.canvasListeners)
      this.canvas.removeEventListener(type, fn, opts);
    for (const [type, fn] of this.windowListeners)
      window.removeEventListener(type, fn);
    for (const [type, fn] of this.documentListeners)
      document.removeEventListener(type, fn);
    this.canvas = null;
    this.root.remove();
  }

  // One next_frame call is in flight at a time, but the next one is made as soon as a frame's
  // header is read, while that frame is decoded and drawn: the native side encodes the next
  // picture meanwhile, instead of waiting for the page to finish.
  async frameLoop() {
    this.running = true;
    this.knownSeq = 0;
    let call = this.askForFrame();
    while (this.running) {
      try {
        const asked = call;
        call = null;
        const body = await asked;
        if (body.byteLength === 0) {
          await pause(EMPTY_PAUSE_MS);
          if (this.running)
            call = this.askForFrame();
          continue;
        }
        // Throws a RangeError for a body shorter than the header.
        const header = new DataView(body, 0, HEADER_BYTES);
        // Taken before decoding, so a frame that does not decode is not asked for again.
        this.knownSeq = Number(header.getBigUint64(0, true));
        this.frameWidth = header.getUint32(8, true);
        this.frameHeight = header.getUint32(12, true);
        if (this.running)
          call = this.askForFrame();
        const image = new Blob([new Uint8Array(body, HEADER_BYTES)], {type: 'image/jpeg'});
        const bitmap = await createImageBitmap(image);
        try {
          this.draw(bitmap);
        } finally {
          bitmap.close();
        }
      } catch (e) {
        console.error('next_frame:', e);
        await pause(ERROR_PAUSE_MS);
        if (this.running && !call)
          call = this.askForFrame();
      }
    }
  }

  // The next frame after knownSeq; a rejection is taken by whoever awaits it, or dropped when
  // the view is gone first.
  askForFrame() {
    const call = invoke('next_frame', {knownSeq: this.knownSeq});
    call.catch(() => {});
    return call;
  }

  draw(bitmap) {
    const canvas = this.canvas;
    if (!canvas)
      return;
    // Resizing reallocates and clears the canvas: only when the frame size changes.
    if (canvas.width !== this.frameWidth || canvas.height !== this.frameHeight) {
      canvas.width = this.frameWidth;
      canvas.height = this.frameHeight;
    }
    // Opaque: every picture covers the whole canvas, and the engine then paints it into the page
    // without blending. Made at the first picture, so that an empty view stays transparent.
    if (!this.context)
      this.context = canvas.getContext('2d', {alpha: false});
    this.context.drawImage(bitmap, 0, 0);
  }

  // Client coordinates over the displayed (scaled) canvas to the peer's pixels; the right and
  // bottom edges map to the frame's width and height. Null before the first frame.
  mapPointer(e) {
    const canvas = this.canvas;
    if (!canvas || this.frameWidth === 0 || this.frameHeight === 0)
      return null;
    const rect = canvas.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0)
      return null;
    return {
      x: Math.round(((e.clientX - rect.left) / rect.width) * this.frameWidth),
      y: Math.round(((e.clientY - rect.top) / rect.height) * this.frameHeight),
    };
  }

  // The page lost the focus: the releases of what is held go elsewhere, and the peer would keep
  // a modifier down (Alt+Tab away and back, and every click arrives with Alt) or a button
  // pressed. Buttons first, at the pointer's last place, then keys in the reverse order of
  // pressing, each with the modifiers still held after it, as a keyboard would release them.
  releaseHeld() {
    for (const button of this.heldButtons)
      this.send({MouseUp: {button, ...this.pointerAt}});
    this.heldButtons.clear();
    const keys = [...this.heldKeys.values()];
    this.heldKeys.clear();
    while (keys.length > 0) {
      const key = keys.pop();
      this.send({KeyUp: {key, modifiers: modifiersOf(keys)}});
    }
  }

  // One step per wheel event, whatever its size; positive deltaY scrolls down, which is -1.
  wheel(e) {
    e.preventDefault();
    this.send({MouseWheel: {delta: e.deltaY > 0 ? -1 : e.deltaY < 0 ? 1 : 0}});
  }

  send(event) { invoke('send_input', {event}).catch((e) => console.error('send_input:', e)); }
}

// The modifier flags of these keys held down.
function modifiersOf(keys) {
  return {
    ctrl: keys.includes('Control'),
    alt: keys.includes('Alt'),
    shift: keys.includes('Shift'),
    meta: keys.some((k) => k === 'Meta' || k === 'OS' || k === 'Super'),
  };
}

function pause(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
