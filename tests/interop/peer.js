// The far side of the interop test: this browser's own WebRTC stack and WebCodecs, speaking our
// signaling (JSON envelopes over a WebSocket) and our data-channel protocol, written from the
// protocol alone. chromium_peer.mjs calls the functions of `window.peer`.
'use strict';

const KIND_FRAME = 1;
const KIND_INPUT = 2;
const KIND_AUTH_REQUEST = 3;
const KIND_AUTH_RESULT = 4;
const KIND_FRAME_PIECE = 5;
const KIND_KEY_FRAME_REQUEST = 6;
const FRAME_HEADER = 10;  // kind, keyframe, timestamp
const PIECE_HEADER = 22;  // kind, frame id, index, count, keyframe, timestamp, total size
const LARGEST_MESSAGE = 65535;

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

// Resolves with the first value `test` accepts of those `push` receives, in order; values nobody
// waits for are kept.
class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
  }
  push(item) {
    const waiter = this.waiters.findIndex((w) => w.test(item));
    if (waiter >= 0) {
      this.waiters.splice(waiter, 1)[0].resolve(item);
    } else {
      this.items.push(item);
    }
  }
  take(test, what, timeoutMs = 60000) {
    const kept = this.items.findIndex(test);
    if (kept >= 0) return Promise.resolve(this.items.splice(kept, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = {test, resolve: (item) => { clearTimeout(timer); resolve(item); }};
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }
}

class Signaling {
  static async open(url, id) {
    const s = new Signaling(new WebSocket(url), id);
    await new Promise((resolve, reject) => {
      s.ws.onopen = resolve;
      s.ws.onerror = () => reject(new Error('signaling connection failed'));
    });
    s.send('register', null, null);
    return s;
  }
  constructor(ws, id) {
    this.ws = ws;
    this.id = id;
    this.inbox = new Inbox();
    ws.onmessage = (event) => this.inbox.push(JSON.parse(event.data));
  }
  send(type, to, payload) {
    this.ws.send(JSON.stringify({type, from: this.id, to, payload}));
  }
  // The next message of `type`, from `from` unless that is undefined.
  next(type, from) {
    return this.inbox.take((m) => m.type === type && (from === undefined || m.from === from), type);
  }
}

function gathered(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });
}

function opened(channel) {
  return new Promise((resolve, reject) => {
    if (channel.readyState === 'open') return resolve();
    channel.onopen = resolve;
    channel.onclose = () => reject(new Error('channel closed before it opened'));
  });
}

function message(kind, body) {
  const out = new Uint8Array(1 + body.length);
  out[0] = kind;
  out.set(body, 1);
  return out;
}

// "avc1.PPCCLL" from the first sequence parameter set of an Annex B access unit.
function avcCodec(au) {
  for (let i = 0; i + 7 < au.length; ++i) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return `avc1.${hex(au[i + 4])}${hex(au[i + 5])}${hex(au[i + 6])}`;
    }
  }
  return null;
}

const state = {
  signaling: null,
  pc: null,
  channel: null,
  messages: new Inbox(),
  // Viewing.
  decoder: null,
  pieces: null,
  seq: 0,
  seqWaiters: [],
  canvas: null,
  counts: {frames: 0, emptyFrames: 0, pieces: 0, keyFrameRequests: 0, decoded: 0},
  errors: [],
};

function onChannel(channel) {
  state.channel = channel;
  channel.binaryType = 'arraybuffer';
  channel.onmessage = (event) => {
    const bytes = new Uint8Array(event.data);
    if (bytes.length > 0 && (bytes[0] === KIND_FRAME || bytes[0] === KIND_FRAME_PIECE)) {
      receiveVideo(bytes);
    } else if (bytes.length === 1 && bytes[0] === KIND_KEY_FRAME_REQUEST) {
      ++state.counts.keyFrameRequests;
    } else {
      state.messages.push(bytes);
    }
  };
}

function decode(au, keyframe, timestamp) {
  if (!state.decoder) {
    if (!keyframe) return;
    const codec = avcCodec(au);
    state.decoder = new VideoDecoder({
      output: (frame) => {
        const canvas = state.canvas;
        canvas.width = frame.displayWidth;
        canvas.height = frame.displayHeight;
        canvas.getContext('2d').drawImage(frame, 0, 0);
        frame.close();
        ++state.counts.decoded;
        ++state.seq;
        state.seqWaiters.splice(0).forEach((wake) => wake());
      },
      error: (e) => state.errors.push(`decoder: ${e.message}`),
    });
    state.decoder.configure({codec, optimizeForLatency: true});
  }
  if (state.decoder.state !== 'configured') return;
  try {
    state.decoder.decode(new EncodedVideoChunk(
        {type: keyframe ? 'key' : 'delta', timestamp: Number(timestamp), data: au}));
  } catch (e) {
    state.errors.push(`decode: ${e.message}`);
  }
}

function receiveVideo(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes[0] === KIND_FRAME) {
    ++state.counts.frames;
    const au = bytes.subarray(FRAME_HEADER);
    if (au.length === 0) ++state.counts.emptyFrames;
    decode(au, bytes[1] !== 0, view.getBigUint64(2, true));
    return;
  }
  ++state.counts.pieces;
  const id = view.getUint32(1, true);
  const index = view.getUint16(5, true);
  const count = view.getUint16(7, true);
  const total = view.getUint32(18, true);
  if (index === 0) {
    state.pieces = {id, next: 0, data: new Uint8Array(total), filled: 0};
  }
  const p = state.pieces;
  if (!p || p.id !== id || p.next !== index) {
    state.errors.push(`piece ${index} of frame ${id} out of order`);
    state.pieces = null;
    return;
  }
  const data = bytes.subarray(PIECE_HEADER);
  p.data.set(data, p.filled);
  p.filled += data.length;
  p.next += 1;
  if (p.next === count) {
    state.pieces = null;
    decode(p.data, bytes[9] !== 0, view.getBigUint64(10, true));
  }
}

async function view(url, id, peer, password) {
  state.canvas = document.getElementById('screen');
  const signaling = await Signaling.open(url, id);
  state.signaling = signaling;
  signaling.send('connect-request', peer, {});
  const offer = await signaling.next('offer', peer);
  const pc = new RTCPeerConnection({iceServers: []});
  state.pc = pc;
  const arrived = new Promise((resolve) => {
    pc.ondatachannel = (event) => resolve(event.channel);
  });
  await pc.setRemoteDescription({type: 'offer', sdp: offer.payload.sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  signaling.send('answer', peer, {sdp: pc.localDescription.sdp});
  const channel = await arrived;
  onChannel(channel);
  await opened(channel);
  channel.send(message(KIND_AUTH_REQUEST, utf8.encode(password)));
  const verdict = await state.messages.take((m) => m[0] === KIND_AUTH_RESULT, 'password verdict');
  if (verdict[1] !== 1) throw new Error(`refused: ${fromUtf8.decode(verdict.subarray(2))}`);
  return `Viewing ${channel.label} max-message-size=${pc.sctp.maxMessageSize}`;
}

// The canvas once it shows a picture newer than `after`, as base64 RGB.
async function frame(after, waitMs) {
  if (state.seq <= after) {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, waitMs);
      state.seqWaiters.push(() => { clearTimeout(timer); resolve(); });
    });
  }
  if (state.seq <= after) throw new Error(`no picture after ${after}`);
  const {width, height} = state.canvas;
  const rgba = state.canvas.getContext('2d').getImageData(0, 0, width, height).data;
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0, o = 0; i < rgba.length; i += 4, o += 3) {
    rgb[o] = rgba[i];
    rgb[o + 1] = rgba[i + 1];
    rgb[o + 2] = rgba[i + 2];
  }
  const url = await new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.readAsDataURL(new Blob([rgb]));
  });
  return {seq: state.seq, width, height, rgb: url.slice(url.indexOf(',') + 1)};
}

function input(json) {
  state.channel.send(message(KIND_INPUT, utf8.encode(json)));
}

// Sends `size` bytes of kind 2 (which the peer logs and drops); what the stack says of it.
function send(size) {
  try {
    const bytes = new Uint8Array(size);
    bytes[0] = KIND_INPUT;
    state.channel.send(bytes);
    return `sent, channel ${state.channel.readyState}`;
  } catch (e) {
    return `${e.name}, channel ${state.channel.readyState}`;
  }
}

function stats() {
  const c = state.counts;
  return `frames=${c.frames} empty_frames=${c.emptyFrames} pieces=${c.pieces} ` +
      `key_frame_requests=${c.keyFrameRequests} decoded=${c.decoded} ` +
      `connection=${state.pc ? state.pc.connectionState : 'none'} ` +
      `ice=${state.pc ? state.pc.iceConnectionState : 'none'} ` +
      `channel=${state.channel ? state.channel.readyState : 'none'} ` +
      `errors=${JSON.stringify(state.errors)}`;
}

// The messages that carry one access unit, as our frame sender cuts them.
function videoMessages(au, frameId, timestamp) {
  if (FRAME_HEADER + au.length <= LARGEST_MESSAGE) {
    const out = new Uint8Array(FRAME_HEADER + au.length);
    out[0] = KIND_FRAME;
    out[1] = 1;
    new DataView(out.buffer).setBigUint64(2, BigInt(timestamp), true);
    out.set(au, FRAME_HEADER);
    return [out];
  }
  const payload = LARGEST_MESSAGE - PIECE_HEADER;
  const count = Math.ceil(au.length / payload);
  const out = [];
  for (let index = 0; index < count; ++index) {
    const data = au.subarray(index * payload, (index + 1) * payload);
    const piece = new Uint8Array(PIECE_HEADER + data.length);
    const view = new DataView(piece.buffer);
    piece[0] = KIND_FRAME_PIECE;
    view.setUint32(1, frameId, true);
    view.setUint16(5, index, true);
    view.setUint16(7, count, true);
    piece[9] = 1;
    view.setBigUint64(10, BigInt(timestamp), true);
    view.setUint32(18, au.length, true);
    piece.set(data, PIECE_HEADER);
    out.push(piece);
  }
  return out;
}

// Waits for a viewer's "connect-request", offers, checks its password and then sends the one
// access unit (an IDR) every `periodMs`, so that the viewer gets it whenever it is ready.
async function share(url, id, password, auBase64, periodMs) {
  const au = Uint8Array.from(atob(auBase64), (c) => c.charCodeAt(0));
  const signaling = await Signaling.open(url, id);
  state.signaling = signaling;
  const request = await signaling.next('connect-request');
  const peer = request.from;
  const pc = new RTCPeerConnection({iceServers: []});
  state.pc = pc;
  const channel = pc.createDataChannel('remote-desktop', {ordered: true});
  onChannel(channel);
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  signaling.send('offer', peer, {sdp: pc.localDescription.sdp});
  const answer = await signaling.next('answer', peer);
  await pc.setRemoteDescription({type: 'answer', sdp: answer.payload.sdp});
  await opened(channel);
  const asked = await state.messages.take((m) => m[0] === KIND_AUTH_REQUEST, 'password');
  if (fromUtf8.decode(asked.subarray(1)) !== password) {
    channel.send(message(KIND_AUTH_RESULT, new Uint8Array([0])));
    throw new Error('wrong password');
  }
  channel.send(message(KIND_AUTH_RESULT, new Uint8Array([1])));
  let frameId = 0;
  const sendPicture = () => {
    if (channel.readyState !== 'open') return;
    for (const m of videoMessages(au, frameId++, Date.now())) channel.send(m);
  };
  sendPicture();
  setInterval(sendPicture, periodMs);
  return `Sharing to ${peer} max-message-size=${pc.sctp.maxMessageSize}`;
}

window.peer = {view, frame, input, send, stats, share};
