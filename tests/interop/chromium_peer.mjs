// chromium_peer.mjs --signaling URL --id ID
//
// A peer built on a WebRTC stack that is not ours: Debian's Chromium, headless, launched through
// playwright-core as the page tests launch it (tests/ui), runs peer.html. Its controller talks to
// it on the control socket, descriptor 3, as to a session driver (4-byte little-endian length,
// then the text): "TAG VERB ARGS" is answered by "TAG ok TEXT" or "TAG err TEXT". It ends,
// closing the browser, when the control socket closes.
//
// Requests:
//   view PEER PASSWORD              views PEER: connect-request, answer, channel, password step
//   share PASSWORD FILE PERIOD_MS   waits for a viewer and shares the access unit in FILE to it,
//                                   sending it again every PERIOD_MS
//   frame PATH AFTER WAIT_MS        waits up to WAIT_MS for a picture newer than AFTER and writes
//                                   it to PATH as PPM; answers "SEQ WIDTH HEIGHT"
//   input JSON                      sends one input event
//   send SIZE                       sends a message of SIZE bytes; answers what the stack said
//   stats                           counts of what arrived, and the errors seen
import {readFile, writeFile} from 'node:fs/promises';
import {Socket} from 'node:net';

import {launchChromium} from '../ui/chromium.mjs';

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) {
    console.error(`usage: chromium_peer.mjs --signaling URL --id ID (missing ${name})`);
    process.exit(2);
  }
  return process.argv[at + 1];
}
const signaling = option('--signaling');
const id = option('--id');

// Host candidates with their addresses, not mDNS names our ICE agent cannot resolve.
const browser = await launchChromium(['--disable-features=WebRtcHideLocalIpsWithMdns']);
const page = await browser.newPage();
page.on('console', (m) => console.log(`page ${m.type()}: ${m.text()}`));
page.on('pageerror', (e) => console.log(`page error: ${e}`));
await page.goto(new URL('./peer.html', import.meta.url).href);

async function handle(verb, args) {
  switch (verb) {
    case 'view':
      return page.evaluate(([u, i, p, w]) => window.peer.view(u, i, p, w),
                           [signaling, id, args[0], args[1]]);
    case 'share': {
      const au = (await readFile(args[1])).toString('base64');
      return page.evaluate(([u, i, w, a, t]) => window.peer.share(u, i, w, a, t),
                           [signaling, id, args[0], au, Number(args[2])]);
    }
    case 'frame': {
      const picture = await page.evaluate(([a, w]) => window.peer.frame(a, w),
                                          [Number(args[1]), Number(args[2])]);
      const header = Buffer.from(`P6 ${picture.width} ${picture.height} 255\n`);
      await writeFile(args[0], Buffer.concat([header, Buffer.from(picture.rgb, 'base64')]));
      return `${picture.seq} ${picture.width} ${picture.height}`;
    }
    case 'input':
      await page.evaluate((json) => window.peer.input(json), args.join(' '));
      return 'Sent';
    case 'send':
      return page.evaluate((size) => window.peer.send(size), Number(args[0]));
    case 'stats':
      return page.evaluate(() => window.peer.stats());
    default:
      throw new Error(`bad request: ${verb}`);
  }
}

const control = new Socket({fd: 3, readable: true, writable: true});
function reply(text) {
  const body = Buffer.from(text);
  const length = Buffer.alloc(4);
  length.writeUInt32LE(body.length);
  control.write(Buffer.concat([length, body]));
}
let pending = Buffer.alloc(0);
control.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32LE(0)) {
    const request = pending.subarray(4, 4 + pending.readUInt32LE(0)).toString();
    pending = pending.subarray(4 + pending.readUInt32LE(0));
    const [tag, verb, ...args] = request.split(' ');
    handle(verb, args).then((text) => reply(`${tag} ok ${text}`),
                            (e) => reply(`${tag} err ${String(e.message ?? e).split('\n')[0]}`));
  }
});
control.on('close', async () => {
  await browser.close();
  process.exit(0);
});
