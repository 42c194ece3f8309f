// Runs in the page before its own scripts: stands in for the native shell's bridge global and
// records what the page does, for the tests to inspect through `window.__fake`.
(() => {
  const calls = [];           // { id, cmd, argsJson, at } in call order; `at` is the page's clock
  const pending = new Map();  // id -> { resolve, reject } of calls not yet answered
  const script = {};          // cmd -> answer specs for the next calls, in order
  const auto = {};            // cmd -> answer spec for calls the script does not cover
  const waiters = [];
  const violations = [];
  const clipboard = [];
  let canvasSizeSets = 0;
  // Whether the native side listens: set by a go_online answered with a value, cleared by such
  // a go_offline; a test may clear it as the native side's own end of listening would.
  let listening = false;

  // An answer spec: { value } resolves, { error } rejects, { bytes: n } resolves with n zero
  // bytes, { frame: { seq, width, height, left, right, broken } } resolves with a frame body
  // whose JPEG shows `left` and `right` (CSS colours) in its two halves, { listening: true }
  // resolves with whether the native side listens at this moment.
  async function produce(spec) {
    if ('error' in spec)
      throw spec.error;
    if ('listening' in spec)
      return listening;
    if ('bytes' in spec)
      return new ArrayBuffer(spec.bytes);
    if ('frame' in spec)
      return frameBody(spec.frame);
    return spec.value;
  }

  function frameBody({seq, width, height, left = '#f00', right = left, broken = false}) {
    let image;
    if (broken) {
      image = new Uint8Array([0xff, 0xd8, 0xff, 0x00, 1, 2, 3, 4]);
    } else {
      // toDataURL encodes at once; an offscreen canvas's convertToBlob waits for idle time.
      const canvas = document.createElement('canvas');
      canvasSize.width.set.call(canvas, width);
      canvasSize.height.set.call(canvas, height);
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = left;
      ctx.fillRect(0, 0, Math.ceil(width / 2), height);
      ctx.fillStyle = right;
      ctx.fillRect(Math.ceil(width / 2), 0, width, height);
      const base64 = canvas.toDataURL('image/jpeg', 0.95).split(',')[1];
      image = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    }
    const body = new Uint8Array(16 + image.length);
    const header = new DataView(body.buffer);
    header.setBigUint64(0, BigInt(seq), true);
    header.setUint32(8, width, true);
    header.setUint32(12, height, true);
    body.set(image, 16);
    return body.buffer;
  }

  // Named event counts ("call:<cmd>", "bitmap-closed") that tests can wait on.
  const counts = {};
  function bump(name) {
    counts[name] = (counts[name] ?? 0) + 1;
    notify();
  }
  function notify() {
    for (let i = waiters.length - 1; i >= 0; i--) {
      const {name, count, resolve} = waiters[i];
      if ((counts[name] ?? 0) >= count) {
        waiters.splice(i, 1);
        resolve();
      }
    }
  }

  function bridge(cmd, argsJson) {
    const id = calls.length;
    calls.push({id, cmd, argsJson, at: performance.now()});
    const promise = new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
    const spec = script[cmd]?.length ? script[cmd].shift() : auto[cmd];
    if (spec)
      settle(id, spec);
    bump(`call:${cmd}`);
    return promise;
  }

  function settle(id, spec) {
    const call = pending.get(id);
    if (!call)
      throw new Error(`call ${id} is not pending`);
    pending.delete(id);
    const {cmd} = calls[id];
    if (!('error' in spec) && (cmd === 'go_online' || cmd === 'go_offline'))
      listening = cmd === 'go_online';
    produce(spec).then(call.resolve, call.reject);
  }

  Object.defineProperty(window, '__rdInvoke', {value: Object.freeze(bridge)});

  window.__fake = {
    calls,
    auto,
    script,
    violations,
    clipboard,
    get canvasSizeSets() { return canvasSizeSets; },
    get listening() { return listening; },
    set listening(value) { listening = value; },
    settle,
    // Answers the oldest unanswered call of `cmd`.
    settleOldest(cmd, spec) {
      const call = calls.find((c) => c.cmd === cmd && pending.has(c.id));
      if (!call)
        throw new Error(`no unanswered ${cmd}`);
      settle(call.id, spec);
    },
    counts,
    // Resolves once the event `name` has happened `count` times.
    waitForCount(name, count) {
      return new Promise((resolve) => {
        waiters.push({name, count, resolve});
        notify();
      });
    },
  };

  document.addEventListener(
      'securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  if (navigator.clipboard) {
    navigator.clipboard.writeText = async (text) => {
      clipboard.push(text);
    };
  }

  const close = ImageBitmap.prototype.close;
  ImageBitmap.prototype.close = function() {
    close.call(this);
    bump('bitmap-closed');
  };

  // Counts the page's canvas resizes; the fake's own canvases use the original setters.
  const canvasSize = {};
  for (const name of ['width', 'height']) {
    const own = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, name);
    canvasSize[name] = own;
    Object.defineProperty(HTMLCanvasElement.prototype, name, {
      ...own,
      set(value) {
        canvasSizeSets++;
        own.set.call(this, value);
      },
    });
  }
})();
