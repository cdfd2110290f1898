// The station's page in Debian's headless Chromium, as an operator sees it
// from across the line: a real tarnwick-cli station with --serve, boards as
// tarnwick-sim --link devices, tiles going idle → flashing → OK or FAILED.
// With TARNWICK_SCREENSHOT=FILE the page is saved there once every tile
// has its end (docs/line-page.png is made so).
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {chromium} from '../web/node_modules/playwright-core/index.mjs';

const cli = process.env.TARNWICK_CLI;
const sim = process.env.TARNWICK_SIM;
const browserPath = process.env.TARNWICK_CHROMIUM || '/usr/bin/chromium';

function started(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({input: child.stdout});
    const timer = setTimeout(() => reject(new Error(`${what} did not say ${pattern}`)), 20000);
    lines.on('line', (line) => {
      const found = line.match(pattern);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      }
    });
    child.on('exit', (code) => reject(new Error(`${what} ended with ${code}`)));
  });
}

test('tiles follow the boards live', async () => {
  const scratch = mkdtempSync(path.join(tmpdir(), 'tarnwick-page-'));
  const children = [];
  let browser;
  try {
    const image = Buffer.alloc(4000);
    for (let i = 0; i < image.length; ++i) image[i] = (i * 7) & 0xff;
    image.fill(0xff, 0x300, 0x310);
    writeFileSync(path.join(scratch, 'firmware.bin'), image);
    const slots = path.join(scratch, 'slots');
    mkdirSync(slots);
    const line = `sqlite:${path.join(scratch, 'line.db')}`;
    for (const args of [['line', 'init', line], ['line', 'pool', line, 'p', '--counter', '4100']]) {
      const made = spawn(cli, args, {stdio: 'ignore'});
      assert.equal(await new Promise((resolve) => made.on('exit', resolve)), 0, args.join(' '));
    }
    const station = spawn(cli, ['station', '--watch', slots, '--timeout', '1', '--settle', '20', '--serve', '0',
                                '--line', line, '--station-name', 'left', '--spool', path.join(scratch, 'spool'),
                                '--stamp', '0x300:4=line:p', path.join(scratch, 'firmware.bin')],
                          {stdio: ['ignore', 'pipe', 'inherit']});
    children.push(station);
    const [, url] = await started(station, /the page is at (http:\/\/127\.0\.0\.1:\d+\/)/, 'the station');

    browser = await chromium.launch({executablePath: browserPath, headless: true,
                                     args: ['--no-sandbox', '--disable-gpu', '--no-first-run',
                                            '--disable-background-networking', '--disable-component-update']});
    const page = await browser.newPage({viewport: {width: 1280, height: 560}});
    await page.goto(url);
    await page.locator('#link.live').waitFor();
    const tile = (slot) => page.locator(`.tile[data-slot="${slot}"]`);

    const plug = (slot, extra) => {
      const device = spawn(sim, ['--link', path.join(slots, slot), ...extra], {stdio: ['ignore', 'pipe', 'ignore']});
      children.push(device);
      return device;
    };
    // A slow line, so that the tile is seen flashing with its progress.
    plug('slot-1', ['--line-model', '--baud', '9600']);
    await tile('slot-1').and(page.locator('[data-state="flashing"]')).waitFor({timeout: 20000});
    await page.waitForFunction(() => {
      const bar = document.querySelector('.tile[data-slot="slot-1"] progress');
      return bar && bar.value > 0;
    }, null, {timeout: 20000});
    await tile('slot-1').and(page.locator('[data-state="ok"]')).waitFor({timeout: 30000});
    assert.match(await tile('slot-1').innerText(), /OK[\s\S]*No\. 4100/);

    plug('slot-2', ['--refuse-size']);
    await tile('slot-2').and(page.locator('[data-state="failed"]')).waitFor({timeout: 20000});
    const failed = await tile('slot-2').innerText();
    assert.match(failed, /FAILED/);
    assert.match(failed, /refused the image/);

    plug('slot-3', []);
    await tile('slot-3').and(page.locator('[data-state="ok"]')).waitFor({timeout: 20000});
    assert.match(await page.locator('.counter.boards').innerText(), /^3 boards/);
    assert.match(await page.locator('.counter.failed').innerText(), /^1 failed/);
    // A board that is idle: its port is there, it has not answered yet.
    plug('slot-4', ['--silent']);
    await tile('slot-4').and(page.locator('[data-state="idle"]')).waitFor({timeout: 20000});
    if (process.env.TARNWICK_SCREENSHOT) await page.screenshot({path: process.env.TARNWICK_SCREENSHOT});

    // Read-only: nothing but GET is taken.
    const posted = await fetch(url + 'view', {method: 'POST', body: '{}'});
    assert.notEqual(posted.status, 200);

    // The whole line from the database: the station and its slots' last boards.
    const served = spawn(cli, ['line', 'serve', line, '--serve', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
    children.push(served);
    const [, lineUrl] = await started(served, /is at (http:\/\/127\.0\.0\.1:\d+\/)/, 'line serve');
    const whole = await browser.newPage({viewport: {width: 1280, height: 560}});
    await whole.goto(lineUrl);
    await whole.locator('section.station h2', {hasText: '/left'}).waitFor({timeout: 20000});
    assert.equal(await whole.locator('.tile[data-slot="slot-2"]').getAttribute('data-state'), 'failed');
    assert.match(await whole.locator('.tile[data-slot="slot-3"]').innerText(), /OK[\s\S]*No\. 4102/);
    assert.match(await whole.locator('.counter.boards').innerText(), /^3 boards/);
  } finally {
    if (browser) await browser.close();
    for (const child of children.reverse()) child.kill('SIGINT');
    await new Promise((resolve) => setTimeout(resolve, 300));
    for (const child of children) child.kill('SIGKILL');
    rmSync(scratch, {recursive: true, force: true});
  }
});
