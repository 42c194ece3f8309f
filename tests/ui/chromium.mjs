// Debian's Chromium, headless, with nothing of its own reaching out to the network.
import {chromium} from 'playwright-core';

// Playwright gives every launch a fresh temporary --user-data-dir of its own.
export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}
