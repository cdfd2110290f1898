// Not a test: the picture of the web page for the README, taken in Debian's
// headless Chromium after the sample image went into the simulated device.
//   node tests/web/page_screenshot.mjs OUTPUT.png   (after ./build_web.sh and npm ci in tests/web)
import path from 'node:path';

import {PageWindow, texts} from './page_window.mjs';
import {PageServer, SimulatedDevice, launchBrowser, openPage, paths} from './web_harness.mjs';

const output = process.argv[2];
if (!output) {
  console.error('usage: node tests/web/page_screenshot.mjs OUTPUT.png');
  process.exit(2);
}
const server = await PageServer.start();
const device = await SimulatedDevice.start();
server.terminal = device.path;
const browser = await launchBrowser();
try {
  const {page} = await openPage(browser, server);
  const window = new PageWindow(page);
  await window.shown();
  await window.connect();
  await window.open(path.join(paths.samples, 'sample-firmware.bin'));
  await window.waitForText('Label_info', texts.readyToProgram);
  await window.program();
  await window.waitForText('Label_info', texts.complete);
  await page.locator('.tarnwick-window').screenshot({path: output});
  console.log(`wrote ${output}`);
} finally {
  await browser.close();
  await device.stop();
  await server.stop();
}
