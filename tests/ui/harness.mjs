// Headless Chromium with the page served from loopback and the native bridge faked.
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';

import {launchChromium} from './chromium.mjs';
import {startServer} from './server.mjs';

const FAKE_SHELL = fileURLToPath(new URL('./fake_shell.js', import.meta.url));
const DEADLINE_MS = 30000;

// Answers of a machine with a stored password whose signaling server is up.
export const NORMAL_START = {
  get_session_id: {value: '123-456-789'},
  has_password: {value: true},
  is_listening: {listening: true},
  go_online: {value: 'Online'},
  signaling_online: {value: true},
  next_frame: {bytes: 0},
  send_input: {value: null},
  disconnect: {value: null},
  start_viewing: {value: 'Viewing'},
  share_screen: {value: 'Sharing'},
  session_status: {value: null},
};

// Registers hooks that start one server and one browser for the calling test file.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchChromium();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Opens the page in a fresh context. `auto`: answer specs by command (see fake_shell.js), merged
// over NORMAL_START unless `start` is given; `clock`: install a paused fake clock first;
// `bridge`: false leaves the bridge global out.
export async function openPage(env, options = {}) {
  const {auto, start = NORMAL_START, clock = false, bridge = true, viewport} = options;
  const context = await env.browser.newContext({viewport: viewport ?? { width: 900, height: 600 }});
  const page = await context.newPage();
  const shell = new Shell(page, context);
  page.on('console', (m) => shell.console.push({type: m.type(), text: m.text()}));
  page.on('pageerror', (e) => shell.pageErrors.push(String(e)));
  if (bridge) {
    await page.addInitScript({path: FAKE_SHELL});
    await page.addInitScript((answers) => Object.assign(window.__fake.auto, answers), {
      ...start,
      ...auto,
    });
  }
  if (clock) {
    await page.clock.install({time: 0});
    await page.clock.pauseAt(1000);
  }
  shell.response = await page.goto(`${env.server.url}/`);
  return shell;
}

class Shell {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.console = [];
    this.pageErrors = [];
  }

  close() { return this.context.close(); }

  // Calls made so far, oldest first, as { cmd, args (parsed), argsJson, at }.
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__fake.calls);
    return all.filter((c) => cmd === undefined || c.cmd === cmd)
        .map((c) => ({...c, args: JSON.parse(c.argsJson)}));
  }

  // The names of the calls so far, without the frame's session poll, which a page on the real
  // clock makes every second whatever the test does (calls('session_status') has those).
  async commands() {
    return (await this.calls()).map((c) => c.cmd).filter((cmd) => cmd !== 'session_status');
  }

  // Resolves once `count` calls of `cmd` have been made; fails after the deadline.
  async waitForCalls(cmd, count) {
    await this.waitForCount(`call:${cmd}`, count);
    return this.calls(cmd);
  }

  // Resolves once the fake has counted `count` events `name` (see fake_shell.js).
  waitForCount(name, count) {
    return withDeadline(
        this.page.evaluate(([n, c]) => window.__fake.waitForCount(n, c), [name, count]),
        `${count} of ${name}`);
  }

  settle(cmd, spec) {
    return this.page.evaluate(([c, s]) => window.__fake.settleOldest(c, s), [cmd, spec]);
  }

  // Answer specs for the next calls of `cmd`, consumed in order before the automatic answer.
  script(cmd, specs) {
    return this.page.evaluate(([c, s]) => window.__fake.script[c] = s, [cmd, specs]);
  }

  setAuto(cmd, spec) {
    return this.page.evaluate(([c, s]) => {
      if (s === null)
        delete window.__fake.auto[c];
      else
        window.__fake.auto[c] = s;
    }, [cmd, spec]);
  }

  fake(fn, arg) { return this.page.evaluate(fn, arg); }

  runFor(ms) { return this.page.clock.runFor(ms); }

  errors() { return this.console.filter((m) => m.type === 'error').map((m) => m.text); }
}

function withDeadline(promise, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), DEADLINE_MS);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}
