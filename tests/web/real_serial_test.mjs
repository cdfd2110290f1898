// The web page over Chromium's own Web Serial: the page's backend reads and
// writes a port that Chromium opened itself, its serial code chunking the
// replies, buffering and reporting a port that goes away. The port is the
// simulated device's pseudo-terminal bound over a ttyS node in a private
// mount namespace, granted to the page by the browser's policy (see
// serial_namespace.mjs; run through it, as ctest does).
//
// One browser serves every case; each case has a fresh device bound over the
// port, and a fresh page.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {PageWindow, texts} from './page_window.mjs';
import {SerialNamespace} from './serial_namespace.mjs';
import {PageServer, SimulatedDevice, here, launchBrowser, openPage, paths, temporaryFolder} from './web_harness.mjs';

const sample = path.join(paths.samples, 'sample-firmware.bin');
const watch = path.join(here, 'chunk_watch.js');
const files = temporaryFolder('tarnwick-real-serial-files-');
const reply = 6;

let server;
let line;
let guard;
let browser;

before(async () => {
  server = await PageServer.start();
  line = SerialNamespace.enter(new URL(server.url).origin);
  // A pseudo-terminal stands over the ports before the browser can see them,
  // and under every case's device until the end.
  guard = await SimulatedDevice.start(['--silent']);
  line.bind(guard.path);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await guard?.stop();
  line?.close();
  fs.rmSync(files, {recursive: true, force: true});
});

// Connects as a user does: with the one port granted, 连接 alone; with
// several (every listed ttyS reaches the device), the first by name.
async function choosePort(window) {
  if (await window.control('ComboBox_com').locator('li').count() > 2) {
    await window.control('ComboBox_com').locator('.tarnwick-combo-opener').click();
    await window.control('ComboBox_com').locator('li').nth(1).click();
  }
}

async function connect(window) {
  await choosePort(window);
  await window.connect();
}

async function inSession(deviceArgs, {clock = false} = {}, body) {
  const device = await SimulatedDevice.start(deviceArgs);
  let opened;
  try {
    line.bind(device.path);
    opened = await openPage(browser, server, {standIn: false, clock, scripts: [watch]});
  } catch (error) {
    await device.stop();
    throw error;
  }
  const window = new PageWindow(opened.page);
  try {
    await window.shown();
    await body({device, window, page: opened.page, context: opened.context});
  } finally {
    await opened.context.close();
    await device.stop();
  }
  assert.deepEqual(opened.problems, [], 'the page reported no script errors');
}

async function program(window, file) {
  await connect(window);
  await window.open(file);
  await window.waitForText('Label_info', texts.readyToProgram);
  await window.program();
}

const chunks = (page) => page.evaluate(() => window.tarnwickLineLog.chunks);

describe('whole runs over the port Chromium opened', () => {
  it('连接 takes the granted port without the chooser and names it; the image arrives whole', async () => {
    await inSession([], {}, async ({window, device}) => {
      const granted = await window.control('ComboBox_com').locator('li').allTextContents();
      await connect(window);
      if (granted.length === 2) {
        assert.deepEqual(granted, ['选择串口…', '串口 #1']);
        assert.equal(await window.text('Label_reason'), '已使用浏览器授权的串口：串口 #1');
      }
      await window.open(sample);
      await window.waitForText('Label_info', texts.readyToProgram);
      await window.program();
      await window.waitForText('Label_info', texts.complete);
      assert.match(await device.nextLine(5_000), /^image received: 1000 bytes/);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
    });
  });

  it('a dropped file is flashed as a chosen one', async () => {
    await inSession([], {}, async ({window, device}) => {
      await connect(window);
      await window.drop(sample);
      await window.waitForText('Label_info', texts.readyToProgram);
      await window.program();
      await window.waitForText('Label_info', texts.complete);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
    });
  });

  // What Chromium's reads bring is its own business: the device writes two
  // replies at once, or one byte at a time, and the page must take them as
  // they come. The chunks seen show that the case happened.
  for (const {name, args, seen} of [
    {name: 'several replies in one chunk', args: ['--reply-before', '0'],
     seen: (sizes) => sizes.some((size) => size >= 2 * reply)},
    {name: 'a reply split across chunks', args: ['--split-ms', '2'],
     seen: (sizes) => sizes.some((size) => size < reply)},
  ]) {
    it(`${name}: the run completes`, async () => {
      await inSession(args, {}, async ({window, device, page}) => {
        await program(window, sample);
        await window.waitForText('Label_info', texts.complete);
        assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
        const sizes = await chunks(page);
        assert.ok(seen(sizes), `chunks of ${[...new Set(sizes)].join(', ')} bytes`);
      });
    });
  }
});

describe('a device that misbehaves, over the port Chromium opened', () => {
  for (const {name, args, final, saved} of [
    {name: 'refuses every fifth block: it goes again, the image arrives whole', args: ['--request-every', '5'],
     final: texts.complete, saved: true},
    {name: 'says done after three blocks: ended early, no finish', args: ['--done-at', '3'], final: texts.endedEarly,
     saved: false},
  ]) {
    it(name, async () => {
      await inSession(args, {}, async ({window, device}) => {
        await program(window, sample);
        await window.waitForText('Label_info', final);
        assert.deepEqual(device.savedImage(), saved ? fs.readFileSync(sample) : null);
      });
    });
  }

  it('falls silent mid-run: the page says so, and goes on when the device answers again', async () => {
    await inSession(['--pause-at', '4', '--pause-ms', '4000'], {clock: true}, async ({window, device, page}) => {
      await program(window, sample);
      await window.waitForText('Label_info', '固件升级');
      await page.waitForTimeout(300);
      await page.clock.fastForward(11_000);
      await window.waitForText('Label_info', texts.notAnswering, 3_000);
      await window.waitForText('Label_info', texts.complete);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
    });
  });

  it('goes away mid-run (its terminal closed): 断线, and the line lost with the browser\'s words', async () => {
    await inSession(['--hangup-after', '5'], {}, async ({window, device}) => {
      await program(window, sample);
      await window.waitForText('Label_info', texts.disconnected);
      assert.match(await window.control('Label_reason').getAttribute('title'), new RegExp(`^${texts.runStoppedPartial}：.*lost`));
      assert.equal(await window.text('Button_connect'), texts.connect);
      assert.equal(await window.enabled('Button_prog'), false);
      assert.equal(device.savedImage(), null);
    });
  });

  it('a file that is not firmware: a message box, and the reason line keeps why', async () => {
    await inSession([], {}, async ({window}) => {
      const file = path.join(files, 'firmware.hex');
      fs.writeFileSync(file, '<!DOCTYPE html>\n<html><body>Download firmware.hex</body></html>\n');
      await connect(window);
      await window.open(file);
      assert.match(await window.messageBox(), /HTML page/);
      assert.match(await window.control('Label_reason').getAttribute('title'), new RegExp(`^${texts.notFirmware}：`));
      assert.equal(await window.enabled('Button_prog'), false);
    });
  });

  it('a second tab asking for the same port is refused while the first holds it', async () => {
    await inSession([], {}, async ({window, device, context}) => {
      const second = new PageWindow(await context.newPage());
      await second.page.goto(server.url);
      await second.shown();
      await program(window, sample);
      await choosePort(second);
      await second.control('Button_connect').click();
      await second.waitForText('Label_info', texts.portBusy);
      assert.match(await second.control('Label_reason').getAttribute('title'), /^该端口已被其他程序占用：.*another tab/);
      // The first tab's run is untouched.
      await window.waitForText('Label_info', texts.complete);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
    });
  });
});

// The rows every face runs (tests/behaviour/device_behaviours.h), over the real port.
describe('the table of device behaviours, over the port Chromium opened', () => {
  const table = JSON.parse(execFileSync(process.env.TARNWICK_DEVICE_BEHAVIOURS ||
                                        path.resolve(here, '../../build/bin/web_device_behaviours'),
                                        {encoding: 'utf8'}));
  const image = Buffer.from(table.image, 'hex');
  for (const row of table.rows) {
    it(row.name, async () => {
      const waits = row.status === texts.notAnswering;
      await inSession(row.sim_arguments, {clock: waits}, async ({window, device, page}) => {
        const file = path.join(files, `${row.name}.bin`);
        fs.writeFileSync(file, image);
        await program(window, file);
        if (waits) {
          await page.waitForTimeout(300);
          await page.clock.fastForward(11_000);
        }
        await window.waitForText('Label_info', row.status);
        if (row.status === texts.complete) {
          assert.match(await device.nextLine(5_000), new RegExp(`^image received: ${image.length} bytes`));
          assert.deepEqual(device.savedImage(), image);
          return;
        }
        const reason = await window.control('Label_reason').getAttribute('title');
        assert.ok(reason.startsWith(row.reason), `the reason line says "${reason}", not "${row.reason}…"`);
        assert.equal(await device.nextLine(500), null, 'finish went out');
        assert.equal(device.savedImage(), null);
      });
    });
  }
});
