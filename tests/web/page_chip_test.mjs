// The web page against a simulated PIC18F452 running our bootloader: gpsim
// runs the part with the chip tests' bridge on its USART pins, and the
// page's line crosses the WebSocket bridge to the part's terminal as it does
// to the simulated device's. The run counts once the part's program memory
// from 0x0800 equals the image.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {PageWindow, texts} from './page_window.mjs';
import {PageServer, launchBrowser, openPage, temporaryFolder} from './web_harness.mjs';

const chipPaths = {
  gpsim: process.env.TARNWICK_GPSIM || '/usr/bin/gpsim',
  srecCat: process.env.TARNWICK_SREC_CAT || '/usr/bin/srec_cat',
  bridge: process.env.TARNWICK_GPSIM_BRIDGE,
  firmware: process.env.TARNWICK_FIRMWARE_DIR,
  apps: process.env.TARNWICK_CHIP_APP_DIR,
};
const applicationStart = 0x800;
const flashEnd = 0x8000;
// The page's rate box starts at 19,200: the bootloader built for it.
const baud = 19200;

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// The part as a new one programmed with our bootloader, the rest erased.
class Chip {
  static async start(folder) {
    const chip = new Chip();
    chip.folder = folder;
    const loaded = path.join(folder, 'chip.hex');
    execFileSync(chipPaths.srecCat, [path.join(chipPaths.firmware, `tarnwick-boot-18f452-${baud}.hex`), '-intel',
                                     '-fill', '0xFF', '0', String(flashEnd), '-o', loaded, '-intel']);
    chip.port = path.join(folder, 'port');
    chip.dump = path.join(folder, 'memory.bin');
    const script = path.join(folder, 'chip.stc');
    fs.writeFileSync(script, `load ${loaded}\nfrequency 40000000\nmodule library ${chipPaths.bridge}\n` +
                                 'module load tarnwick_bridge bridge\nnode tx\nattach tx portc6 bridge.from_chip\n' +
                                 'node rx\nattach rx portc7 bridge.to_chip\nrun\n');
    chip.output = '';
    // gpsim's command line reads standard input once the part runs: a pipe
    // that stays open keeps it waiting.
    chip.child = spawn(chipPaths.gpsim, ['-i', '-p', 'p18f452', '-c', script], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: {...process.env, TARNWICK_BRIDGE_LINK: chip.port, TARNWICK_BRIDGE_DUMP: chip.dump,
            TARNWICK_BRIDGE_BAUD: String(baud)},
    });
    chip.child.stdout.on('data', (data) => { chip.output += data; });
    chip.child.stderr.on('data', (data) => { chip.output += data; });
    const deadline = Date.now() + 10_000;
    while (!fs.existsSync(chip.port)) {
      if (chip.child.exitCode !== null || Date.now() > deadline) {
        await chip.stop();
        throw new Error(`the chip cannot start: ${chip.output.slice(-600)}`);
      }
      await sleep(10);
    }
    return chip;
  }

  async applicationMemory(size) {
    fs.rmSync(this.dump, {force: true});
    this.child.kill('SIGUSR2');
    const deadline = Date.now() + 10_000;
    while (!fs.existsSync(this.dump)) {
      if (Date.now() > deadline) throw new Error('the chip did not write its program memory');
      await sleep(10);
    }
    return fs.readFileSync(this.dump).subarray(applicationStart, applicationStart + size);
  }

  async stop() {
    if (this.child.exitCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGKILL');
      await exited;
    }
  }
}

let server;
let browser;
const files = temporaryFolder('tarnwick-web-chip-');

before(async () => {
  assert.ok(chipPaths.bridge && chipPaths.firmware && chipPaths.apps,
            'TARNWICK_GPSIM_BRIDGE, TARNWICK_FIRMWARE_DIR and TARNWICK_CHIP_APP_DIR name the chip\'s parts');
  server = await PageServer.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  fs.rmSync(files, {recursive: true, force: true});
});

describe('the page on a chip', () => {
  it('programs the chip: 固件完成, and the image is in its program memory from 0x0800', async () => {
    const chip = await Chip.start(temporaryFolder('tarnwick-web-chip-part-'));
    try {
      server.terminal = chip.port;
      const opened = await openPage(browser, server, {});
      try {
        const window = new PageWindow(opened.page);
        await window.shown();
        await window.connect();
        const app = path.join(chipPaths.apps, `test-app-18f452-${baud}.hex`);
        await window.open(app);
        await window.waitForText('Label_info', texts.readyToProgram);
        await window.program();
        await window.waitForText('Label_info', texts.complete, 60_000);
        const reference = path.join(files, 'reference.bin');
        execFileSync(chipPaths.srecCat, ['(', app, '-intel', '-fill', '0xFF', '-over', app, '-intel', ')', '-crop',
                                         String(applicationStart), '0x200000', '-offset', `-${applicationStart}`, '-o',
                                         reference, '-binary']);
        const image = fs.readFileSync(reference);
        assert.deepEqual(await chip.applicationMemory(image.length), image);
        assert.deepEqual(opened.problems, [], 'the page reported no script errors');
      } finally {
        await opened.context.close();
      }
    } finally {
      await chip.stop();
      fs.rmSync(chip.folder, {recursive: true, force: true});
    }
  });
});
