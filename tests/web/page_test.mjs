// The web page in Debian's headless Chromium, end to end: the page's own
// Web Serial backend, the window's core compiled to WebAssembly and the
// page's drawing, against the simulated device on a pseudo-terminal. Only
// navigator.serial is stood in for (serial_stand_in.js), by a port whose
// bytes cross a WebSocket to the device's terminal.
//
// One browser serves every case; each case has a fresh page and device.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {PageWindow, texts} from './page_window.mjs';
import {PageServer, SimulatedDevice, here, launchBrowser, openPage, paths, temporaryFolder} from './web_harness.mjs';

const sample = path.join(paths.samples, 'sample-firmware.bin');

let server;
let browser;
const files = temporaryFolder('tarnwick-web-files-');

before(async () => {
  server = await PageServer.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  fs.rmSync(files, {recursive: true, force: true});
});

// A fresh page on a fresh simulated device started with `deviceArgs`.
async function session(deviceArgs = [], pageOptions = {}) {
  const device = await SimulatedDevice.start(deviceArgs);
  server.terminal = device.path;
  const opened = await openPage(browser, server, pageOptions);
  const window = new PageWindow(opened.page);
  await window.shown();
  return {
    device,
    window,
    page: opened.page,
    problems: opened.problems,
    async close() {
      await opened.context.close();
      await device.stop();
      assert.deepEqual(opened.problems, [], 'the page reported no script errors');
    },
  };
}

// `body` on a fresh session, closed whatever it does.
async function inSession(deviceArgs, pageOptions, body) {
  const run = await session(deviceArgs, pageOptions);
  try {
    await body(run);
  } finally {
    await run.close();
  }
}

// The controls' places as the layout table gives them, read from its source.
function layoutTable() {
  const source = fs.readFileSync(path.join(here, '../../main_form/form_layout.h'), 'utf8');
  const rows = [...source.matchAll(/\{"(\w+)", Kind::(\w+), (\d+), (\d+), (\d+), (\d+),/g)];
  return rows.map(([, name, kind, left, top, width, height]) => ({name, kind, left: +left, top: +top,
                                                                  width: +width, height: +height}));
}

describe('the window in the page', () => {
  it('opens at the layout\'s places and sizes, with the picture and the opening texts', async () => {
    await inSession([], {}, async (run) => {
      const {window, page} = run;
      const client = await page.locator('.tarnwick-client').boundingBox();
      assert.deepEqual([client.width, client.height], [467, 336]);
      const table = layoutTable();
      assert.equal(table.length, 13);
      for (const control of table) {
        const box = await window.control(control.name).boundingBox();
        assert.ok(box, `${control.name} is shown`);
        const place = [box.x - client.x, box.y - client.y];
        assert.deepEqual(place, [control.left, control.top], `${control.name} sits at its place`);
        // Labels size themselves to their text, as on the desktop.
        if (control.kind !== 'label') {
          assert.deepEqual([box.width, box.height], [control.width, control.height], `${control.name}'s size`);
        }
      }
      const picture = await page.locator('[data-name="Image1"] img').evaluate((image) =>
        image.complete ? [image.naturalWidth, image.naturalHeight] : null);
      assert.deepEqual(picture, [161, 313]);

      assert.equal(await window.text('Label_info'), texts.disconnected);
      assert.equal(await window.text('Button_connect'), texts.connect);
      assert.equal(await window.text('Button_open'), '需要打开');
      assert.equal(await window.text('Button_prog'), '需要刷新');
      assert.equal(await window.enabled('Button_open'), false);
      assert.equal(await window.enabled('Button_prog'), false);
      assert.equal(await window.boxText('ComboBox_baud'), '19200');
      assert.equal(await window.control('ComboBox_baud').locator('li').count(), 10);
      assert.equal(await window.boxText('ComboBox_com'), '选择串口…');
    });
  });

  it('says 正在加载… until the window is there', async () => {
    const opened = await openPage(browser, server, {slowWasm: 1500});
    try {
      const loading = opened.page.locator('#loading');
      assert.equal(await loading.textContent(), '正在加载…');
      assert.equal(await loading.isVisible(), true);
      await opened.page.locator('.tarnwick-window').waitFor({state: 'visible', timeout: 20_000});
      assert.equal(await loading.count(), 0, 'gone once the window shows');
    } finally {
      await opened.context.close();
    }
  });

  it('tells a browser without Web Serial which browsers have it, and shows no window', async () => {
    // Chromium on a loopback address offers Web Serial: the page is loaded without it.
    const opened = await openPage(browser, server, {standIn: false, serial: false});
    try {
      const message = opened.page.locator('#no-serial');
      await message.waitFor({state: 'visible'});
      assert.match(await message.textContent(), /Chrome, Edge or Opera/);
      assert.equal(await opened.page.locator('.tarnwick-window').count(), 0);
    } finally {
      await opened.context.close();
    }
  });
});

describe('a whole run', () => {
  it('writes the sample image into the device: 固件完成, the bar full, the device holds the image', async () => {
    await inSession([], {}, async (run) => {
      const {window, device, page} = run;
      await window.connect();
      assert.equal(await window.text('Label_info'), texts.chooseFirmware);
      assert.equal(await window.text('Button_connect'), texts.disconnect);
      await window.open(sample);
      await window.waitForText('Label_info', texts.readyToProgram);
      await window.program();
      await window.waitForText('Label_info', texts.complete);
      assert.match(await device.nextLine(5_000), /^image received: 1000 bytes/);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
      const bar = await window.progress();
      assert.ok(bar.max > bar.min && bar.position === bar.max, `the bar ends full: ${JSON.stringify(bar)}`);
      assert.equal(await window.enabled('Button_open'), false);
      assert.equal(await window.enabled('Button_prog'), false);
      // The port was opened as the desktop opens it: the rate from the box,
      // DTR and RTS low until the first frame raises RTS.
      const log = await page.evaluate(() => window.tarnwickLineLog);
      assert.deepEqual(log.opens.map((open) => [open.baudRate, open.dataBits, open.parity, open.flowControl]),
                       [[19200, 8, 'none', 'none']]);
      assert.deepEqual(log.signals[0], {dataTerminalReady: false, requestToSend: false});
      assert.deepEqual(log.signals[1], {requestToSend: true});
    });
  });

  it('opens a file dropped on the window as Open opens a chosen one', async () => {
    await inSession([], {}, async (run) => {
      const {window, device} = run;
      // Before connecting Open is disabled, and so is a drop.
      await window.drop(sample);
      await window.connect();
      await window.drop(sample);
      await window.waitForText('Label_info', texts.readyToProgram);
      // The device's answer to Open's own identify must not take the image back.
      await run.page.waitForTimeout(300);
      assert.equal(await window.text('Label_info'), texts.readyToProgram);
      assert.equal(await window.enabled('Button_prog'), true);
      await window.program();
      await window.waitForText('Label_info', texts.complete);
      assert.match(await device.nextLine(5_000), /^image received: 1000 bytes/);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
    });
  });
});

describe('ports the browser gave before', () => {
  it('are offered by name and open without the chooser, also straight after a disconnect', async () => {
    await inSession([], {}, async (run) => {
      const {window, page} = run;
      await window.connect();
      await window.control('Button_connect').click();
      await window.waitForText('Label_info', texts.disconnected);
      // The list refreshes when the pointer enters the port box.
      await window.control('ComboBox_com').hover();
      await page.waitForFunction(() => document.querySelectorAll('[data-name="ComboBox_com"] li').length === 2);
      assert.deepEqual(await window.control('ComboBox_com').locator('li').allTextContents(),
                       ['选择串口…', 'USB 04d8:000a']);
      await window.control('ComboBox_com').locator('.tarnwick-combo-opener').click();
      await window.control('ComboBox_com').locator('li', {hasText: 'USB 04d8:000a'}).click();
      await window.connect();
      // 断开 and at once 连接 again: the port's close is still under way.
      await page.evaluate(() => {
        const button = document.querySelector('[data-name="Button_connect"]');
        button.click();
        button.click();
      });
      await window.waitForText('Label_info', texts.chooseFirmware);
      assert.equal(await window.text('Label_reason'), '');
      const log = await page.evaluate(() => window.tarnwickLineLog);
      assert.equal(log.requests, 1, 'the chooser came up once only');
      assert.equal(log.opens.length, 3);
      assert.equal(log.closes, 2, 'the port was closed before it was opened again');
    });
  });

  // 连接 on 选择串口… with the ports the page holds when it loads: the one
  // port opens at once and is named; with none or several the chooser asks.
  for (const {granted, requests, reason} of [
    {granted: 0, requests: 1, reason: ''},
    {granted: 1, requests: 0, reason: '已使用浏览器授权的串口：USB 04d8:000a'},
    {granted: 2, requests: 1, reason: ''},
  ]) {
    it(`with ${granted} granted before, 连接 ${requests ? 'asks with the chooser' : 'takes it without asking'}`,
       async () => {
         await inSession([], {standIn: {granted}}, async (run) => {
           const {window, page} = run;
           assert.equal(await window.boxText('ComboBox_com'), '选择串口…');
           await window.connect();
           assert.equal(await window.text('Label_reason'), reason);
           const log = await page.evaluate(() => window.tarnwickLineLog);
           assert.equal(log.requests, requests);
           assert.equal(log.opens.length, 1);
         });
       });
  }

  it('one port, two tabs: the second is refused while the first holds it, and opens once it is let go', async () => {
    await inSession([], {standIn: {granted: 1}}, async (run) => {
      const second = new PageWindow(await run.page.context().newPage());
      await second.page.goto(server.url);
      await second.shown();
      await run.window.connect();
      await second.control('Button_connect').click();
      await second.waitForText('Label_info', texts.portBusy);
      await second.expectReason(
          '该端口已被其他程序占用：cannot open USB 04d8:000a: the port is open in another tab of this page');
      await run.window.control('Button_connect').click();
      await run.window.waitForText('Label_info', texts.disconnected);
      await second.connect();
    });
  });
});

describe('a device that misbehaves', () => {
  const cases = [
    {name: 'refuses every fifth block (data_request): the block goes again and the image arrives whole',
     args: ['--request-every', '5'], final: texts.complete, saved: true},
    {name: 'says done after three blocks: the page tells the run ended early and sends no finish',
     args: ['--done-at', '3'], final: texts.endedEarly, saved: false},
  ];
  for (const each of cases) {
    it(each.name, async () => {
      await inSession(each.args, {}, async (run) => {
        const {window, device} = run;
        await window.connect();
        await window.open(sample);
        await window.waitForText('Label_info', texts.readyToProgram);
        await window.program();
        await window.waitForText('Label_info', each.final);
        if (each.saved) {
          assert.match(await device.nextLine(5_000), /^image received: 1000 bytes/);
          assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
        } else {
          assert.equal(await device.nextLine(300), null, 'the device completed no image');
          const bar = await window.progress();
          assert.ok(bar.position < 1000, `the bar stops short: ${JSON.stringify(bar)}`);
        }
        assert.equal(await window.enabled('Button_prog'), false);
      });
    });
  }

  it('stops answering mid-run: the page says so, and goes on when the device answers again', async () => {
    // The device holds back its answer to the fourth block for 4 s; the
    // page's clock is moved on past the window's limit of silence meanwhile.
    await inSession(['--pause-at', '4', '--pause-ms', '4000'], {clock: true}, async (run) => {
      const {window, device, page} = run;
      await window.connect();
      await window.open(sample);
      await window.waitForText('Label_info', texts.readyToProgram);
      await window.program();
      await window.waitForText('Label_info', '固件升级');
      await page.waitForTimeout(300);
      await page.clock.fastForward(11_000);
      await window.waitForText('Label_info', texts.notAnswering, 3_000);
      await window.waitForText('Label_info', texts.complete);
      assert.match(await device.nextLine(5_000), /^image received: 1000 bytes/);
      assert.deepEqual(device.savedImage(), fs.readFileSync(sample));
    });
  });

  it('hangs up mid-run: the page shows the line lost, with the reason, and can connect again', async () => {
    await inSession(['--hangup-after', '5'], {}, async (run) => {
      const {window} = run;
      await window.connect();
      await window.open(sample);
      await window.waitForText('Label_info', texts.readyToProgram);
      await window.program();
      await window.waitForText('Label_info', texts.disconnected);
      assert.equal(await window.text('Button_connect'), texts.connect);
      // The window's own words, with the browser's reason after them.
      assert.match(await window.text('Label_reason'), new RegExp(`^${texts.runStoppedPartial}：.*lost`));
      assert.equal(await window.enabled('Button_prog'), false);
    });
  });

  it('finish is taken but never confirmed by the browser: after 3 s the line is lost, not 固件完成, and 连接 opens again',
     async () => {
       await inSession([], {clock: true, standIn: {finish: 'held'}}, async (run) => {
         const {window, device, page} = run;
         await window.connect();
         await window.open(sample);
         await window.waitForText('Label_info', texts.readyToProgram);
         await window.program();
         await page.waitForFunction(() => window.tarnwickLineLog.held === 1, null, {timeout: 20_000});
         await page.waitForTimeout(300);
         assert.equal(await window.text('Label_info'), '固件升级', 'waiting for the confirmation, within its time');
         await page.clock.fastForward(3_500);
         await window.waitForText('Label_info', texts.disconnected, 3_000);
         await window.expectReason(`${texts.runStoppedPartial}：lost the serial line before finish: the port did not ` +
                                   'confirm within 3 s that finish went out');
         assert.equal(await window.text('Button_connect'), texts.connect);
         assert.equal(device.savedImage(), null, 'the device never got finish');
         // The close waits a while for the stuck write, then lets the port go.
         await page.clock.fastForward(2_500);
         await window.connect();
       });
     });

  it('goes away while connected, with no run: 断线, and the reason line says the line was lost and why', async () => {
    await inSession([], {}, async (run) => {
      const {window, device} = run;
      await window.connect();
      await device.stop();
      await window.waitForText('Label_info', texts.disconnected);
      assert.equal(await window.text('Button_connect'), texts.connect);
      assert.match(await window.text('Label_reason'), new RegExp(`^${texts.lineLost}：.*lost`));
    });
  });

  it('never answers 连接: identify goes again every quarter second, and after 3 s the page says so', async () => {
    await inSession(['--silent'], {clock: true}, async (run) => {
      const {window, page} = run;
      await window.control('Button_connect').click();
      await window.waitForText('Label_info', texts.connecting);
      // Six bytes an identify; the page's clock runs at the real pace here.
      const identifies = () => server.lines.at(-1).written / 6;
      // A generous limit: on a busy machine the browser's timers run late.
      const deadline = Date.now() + 20_000;
      while (identifies() < 3 && Date.now() < deadline) await new Promise((wake) => setTimeout(wake, 50));
      assert.ok(identifies() >= 3, `identify went ${identifies()} times`);
      await page.clock.fastForward(3_000);
      await window.waitForText('Label_info', texts.deviceSilent);
      // It goes on asking, connected.
      assert.equal(await window.text('Button_connect'), texts.disconnect);
    });
  });
});

// The rows every face runs (tests/behaviour/device_behaviours.h, printed by
// web_device_behaviours), with their image: the page ends each as the
// window's core does.
describe('the table of device behaviours', () => {
  const table = JSON.parse(execFileSync(process.env.TARNWICK_DEVICE_BEHAVIOURS ||
                                        path.resolve(here, '../../build/bin/web_device_behaviours'),
                                        {encoding: 'utf8'}));
  const image = Buffer.from(table.image, 'hex');
  for (const row of table.rows) {
    it(row.name, async () => {
      // A device that stops answering is told after 10 s; the page's clock is moved on.
      const waits = row.status === texts.notAnswering;
      await inSession(row.sim_arguments, {clock: waits}, async (run) => {
        const {window, device, page} = run;
        const file = path.join(files, `${row.name}.bin`);
        fs.writeFileSync(file, image);
        await window.connect();
        await window.open(file);
        await window.waitForText('Label_info', texts.readyToProgram);
        await window.program();
        if (waits) {
          await page.waitForTimeout(300);
          await page.clock.fastForward(11_000);
        }
        await window.waitForText('Label_info', row.status);
        if (row.status === texts.complete) {
          assert.match(await device.nextLine(5_000), new RegExp(`^image received: ${image.length} bytes`));
          assert.deepEqual(device.savedImage(), image);
          const bar = await window.progress();
          assert.ok(bar.max === image.length && bar.position === bar.max, `the bar ends full: ${JSON.stringify(bar)}`);
          return;
        }
        const reason = await window.text('Label_reason');
        assert.ok(reason.startsWith(row.reason), `the reason line says "${reason}", not "${row.reason}…"`);
        // Whatever the device does from now on, the page claims nothing.
        assert.equal(await device.nextLine(500), null, 'finish went out');
        assert.equal(device.savedImage(), null);
        assert.notEqual(await window.text('Label_info'), texts.complete);
      });
    });
  }
});

describe('what the page works on', () => {
  it('names the port whole in its box\'s tooltip, and the image after Open, cut in the middle', async () => {
    await inSession([], {}, async (run) => {
      const {window} = run;
      await window.connect();
      assert.match(await window.control('ComboBox_com').getAttribute('title'), /^端口：/);
      await window.open(path.join(paths.samples, 'blink.hex'));
      await window.waitForText('Label_info', texts.readyToProgram);
      const whole = await window.control('Label_reason').getAttribute('title');
      assert.match(whole, /^已载入 \/picked\/blink\.hex（Intel HEX）：发送 0x000000 至 0x00020F，528 字节，CRC-32 0x40972f36；未发送程序存储器以外的 21 字节（0x200000-0x200001，.*0xF00000-0xF00007）$/);
      const shown = await window.text('Label_reason');
      assert.match(shown, /^已载入 blink\.hex（Intel H.*….*-0xF00007）$/, `shown: ${shown}`);
    });
  });
});

describe('what the page refuses, in words', () => {
  it('a file that is not firmware: a message box, and the reason line keeps why', async () => {
    await inSession([], {}, async (run) => {
      const {window} = run;
      const page = path.join(files, 'firmware.hex');
      fs.writeFileSync(page, '<!DOCTYPE html>\n<html><body>Download firmware.hex</body></html>\n');
      await window.connect();
      await window.open(page);
      assert.match(await window.messageBox(), /HTML page/);
      assert.match(await window.text('Label_reason'), new RegExp(`^${texts.notFirmware}：`));
      assert.equal(await window.enabled('Button_prog'), false);
      // Behind the box the window takes no clicks; after OK it does.
      await window.dismissMessageBox();
      assert.equal(await window.enabled('Button_open'), true);
    });
  });

  it('a file that looks like text: the box asks whether to send it as it is, 否 the default', async () => {
    await inSession([], {}, async (run) => {
      const {window, page} = run;
      const notes = path.join(files, 'notes.bin');
      fs.writeFileSync(notes, 'Flash the HEX file beside this one, not me.\n');
      await window.connect();
      for (const answer of ['否', '是']) {
        await window.open(notes);
        const question = page.locator('.tarnwick-question .tarnwick-box-message');
        await question.waitFor({state: 'visible', timeout: 10_000});
        assert.match(await question.textContent(), new RegExp(`^${texts.notFirmware}：image "`));
        assert.match(await question.textContent(), new RegExp(`${texts.sendAsIsQuestion}$`));
        assert.equal(await page.evaluate(() => document.activeElement.textContent), '否');
        await page.locator('.tarnwick-question button', {hasText: answer}).click();
        await page.locator('.tarnwick-question').waitFor({state: 'detached'});
        if (answer === '否') {
          assert.match(await window.text('Label_reason'), new RegExp(`^${texts.notFirmware}：`));
          assert.equal(await window.enabled('Button_prog'), false);
        } else {
          await window.waitForText('Label_info', texts.readyToProgram);
          assert.equal(await window.enabled('Button_prog'), true);
        }
        assert.equal(await page.locator('.tarnwick-box-shade:not([hidden])').count(), 0, 'no box after the answer');
      }
    });
  });

  it('a cancelled port chooser: the reason line says no port was chosen', async () => {
    await inSession([], {standIn: {chooser: 'cancel'}}, async (run) => {
      const {window} = run;
      await window.control('Button_connect').click();
      // The status names the cause, as the line under it does.
      await window.waitForText('Label_info', texts.portNotFound);
      await window.expectReason(`${texts.portNotFound}：no port was chosen: No port selected by the user.`);
      assert.equal(await window.text('Button_connect'), texts.connect);
    });
  });

  it('a port the browser cannot open: the reason line carries the browser\'s words', async () => {
    await inSession([], {standIn: {open: 'fail'}}, async (run) => {
      const {window} = run;
      await window.control('Button_connect').click();
      await window.waitForText('Label_info', texts.portFailed);
      await window.expectReason(`${texts.portFailed}：cannot open the chosen port: Failed to open serial port.`);
    });
  });

  it('takes the rate typed into the rate box, and refuses one that is not a number or no port takes', async () => {
    await inSession([], {}, async (run) => {
      const {window, page} = run;
      await window.typeInto('ComboBox_baud', 'fast');
      await window.control('Button_connect').click();
      assert.equal(await window.messageBox(), `“fast”${texts.notAnInteger}`);
      await window.dismissMessageBox();
      assert.equal(await window.text('Button_connect'), texts.connect);
      for (const rate of ['0', '99999999']) {
        await window.typeInto('ComboBox_baud', rate);
        await window.control('Button_connect').click();
        assert.equal(await window.messageBox(), `“${rate}”${texts.rateOutOfRange}`);
        await window.dismissMessageBox();
        assert.equal(await window.text('Button_connect'), texts.connect);
      }

      await window.typeInto('ComboBox_baud', '115200');
      await window.connect();
      const log = await page.evaluate(() => window.tarnwickLineLog);
      assert.deepEqual(log.opens.map((open) => open.baudRate), [115200]);
      assert.equal(await window.control('ComboBox_baud').locator('input').isDisabled(), true);
    });
  });
});
