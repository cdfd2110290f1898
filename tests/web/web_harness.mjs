// What the web page's tests and its benchmark share: the simulated device,
// a server for the page with the line bridge to the device, and Debian's
// Chromium driven headless through playwright-core.
//
// The line bridge: the page's stand-in for navigator.serial
// (serial_stand_in.js) opens a WebSocket to /line for each port it opens;
// the bridge opens the simulated device's pseudo-terminal for it and carries
// bytes both ways at once. When the device hangs up, the bridge closes the
// socket, which the stand-in reports to the page as a lost device.
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tty from 'node:tty';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));

// Where the built page and the simulated device are: from the environment
// (ctest sets it), else the usual build folders of this tree.
export const paths = {
  page: process.env.TARNWICK_WEB_PAGE || path.resolve(here, '../../build-web/web'),
  sim: process.env.TARNWICK_SIM || path.resolve(here, '../../build/bin/tarnwick-sim'),
  cli: process.env.TARNWICK_CLI || path.resolve(here, '../../build/bin/tarnwick-cli'),
  chromium: process.env.TARNWICK_CHROMIUM || '/usr/bin/chromium',
  samples: path.resolve(here, '../../samples'),
};

export function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// ---- the simulated device ------------------------------------------------

export class SimulatedDevice {
  // `args`: tarnwick-sim's options beyond --save, e.g. ['--request-every', '5'].
  static async start(args = []) {
    const folder = temporaryFolder('tarnwick-web-sim-');
    const saved = path.join(folder, 'received.bin');
    const child = spawn(paths.sim, ['--save', saved, ...args], {stdio: ['ignore', 'pipe', 'pipe']});
    const device = new SimulatedDevice(child, folder, saved);
    device.path = await device.nextLine(10_000);
    if (!device.path || !device.path.startsWith('/dev/')) {
      throw new Error(`tarnwick-sim did not start: ${device.path} ${device.errors}`);
    }
    return device;
  }

  constructor(child, folder, saved) {
    this.child = child;
    this.folder = folder;
    this.saved = saved;
    this.lines = [];
    this.errors = '';
    this.waiters = [];
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    readline.createInterface({input: child.stdout}).on('line', (line) => {
      this.lines.push(line);
      this.waiters.splice(0).forEach((wake) => wake());
    });
    child.stderr.on('data', (data) => { this.errors += data; });
  }

  // The next line the device prints, or null when `limit` ms pass first.
  async nextLine(limit) {
    const deadline = Date.now() + limit;
    while (this.lines.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) return null;
      await new Promise((wake) => {
        this.waiters.push(wake);
        setTimeout(wake, left);
      });
    }
    return this.lines.shift();
  }

  // The image the device saved at finish, or null when it saved none.
  savedImage() {
    return fs.existsSync(this.saved) ? fs.readFileSync(this.saved) : null;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
    fs.rmSync(this.folder, {recursive: true, force: true});
  }
}

// ---- the page's server and the line bridge -------------------------------

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
};

const websocketGuid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// One WebSocket connection, binary messages only (RFC 6455, server side).
class Socket {
  constructor(socket, onMessage, onClose) {
    this.socket = socket;
    this.pending = Buffer.alloc(0);
    this.fragments = [];
    this.closed = false;
    socket.setNoDelay(true);
    socket.on('data', (data) => {
      this.pending = Buffer.concat([this.pending, data]);
      for (let frame; (frame = this.takeFrame()) !== null;) {
        if (frame.opcode === 0x8) {
          this.close(1000);
          continue;
        }
        if (frame.opcode === 0x9) this.send(frame.payload, 0xa);
        if (frame.opcode > 0x2) continue;
        this.fragments.push(frame.payload);
        if (frame.final) onMessage(Buffer.concat(this.fragments.splice(0)));
      }
    });
    socket.on('close', () => {
      this.closed = true;
      onClose();
    });
    socket.on('error', () => {});
  }

  takeFrame() {
    const bytes = this.pending;
    if (bytes.length < 2) return null;
    let length = bytes[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (bytes.length < 4) return null;
      length = bytes.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (bytes.length < 10) return null;
      length = Number(bytes.readBigUInt64BE(2));
      offset = 10;
    }
    const masked = (bytes[1] & 0x80) !== 0;
    const start = offset + (masked ? 4 : 0);
    if (bytes.length < start + length) return null;
    const payload = Buffer.from(bytes.subarray(start, start + length));
    if (masked) {
      for (let index = 0; index < length; index++) payload[index] ^= bytes[offset + (index % 4)];
    }
    this.pending = bytes.subarray(start + length);
    return {final: (bytes[0] & 0x80) !== 0, opcode: bytes[0] & 0x0f, payload};
  }

  send(payload, opcode = 0x2) {
    if (this.closed) return;
    let header;
    if (payload.length < 126) {
      header = Buffer.from([0x80 | opcode, payload.length]);
    } else if (payload.length < 0x10000) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 126;
      header.writeUInt16BE(payload.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 127;
      header.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this.socket.write(Buffer.concat([header, payload]));
  }

  close(code) {
    if (this.closed) return;
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    this.send(payload, 0x8);
    this.closed = true;
    this.socket.end();
  }
}

// Carries one opened port's bytes between its socket and the terminal.
// With `timing`, it notes each turn in milliseconds: from a frame's arrival
// to the device's reply (record.turns.device), and from the reply to the
// page's next frame (record.turns.host).
function bridge(socket, terminalPath, record, timing) {
  let reader = null;
  let writer = -1;
  let frameAt = null;
  let replyAt = null;
  if (timing) record.turns = {device: [], host: []};
  const finish = () => {
    if (reader) reader.destroy();
    reader = null;
    if (writer >= 0) fs.closeSync(writer);
    writer = -1;
  };
  const line = new Socket(socket, (bytes) => {
    if (timing) {
      const now = performance.now();
      if (replyAt !== null) record.turns.host.push(now - replyAt);
      replyAt = null;
      frameAt = now;
    }
    record.written += bytes.length;
    if (writer < 0) return;
    try {
      fs.writeSync(writer, bytes);
    } catch (error) {
      line.close(4000);
      finish();
    }
  }, finish);
  try {
    writer = fs.openSync(terminalPath, fs.constants.O_WRONLY | fs.constants.O_NOCTTY);
    reader = new tty.ReadStream(fs.openSync(terminalPath, fs.constants.O_RDWR | fs.constants.O_NOCTTY));
  } catch (error) {
    line.close(4001);
    finish();
    return;
  }
  reader.on('data', (bytes) => {
    if (timing) {
      const now = performance.now();
      if (frameAt !== null) record.turns.device.push(now - frameAt);
      frameAt = null;
      replyAt = now;
    }
    line.send(bytes);
  });
  // The device hung up (the terminal reads EIO) or went away.
  const hungUp = () => {
    line.close(4000);
    finish();
  };
  reader.on('error', hungUp);
  reader.on('end', hungUp);
}

export class PageServer {
  static async start() {
    const server = new PageServer();
    await new Promise((resolve) => server.http.listen(0, '127.0.0.1', resolve));
    server.url = `http://127.0.0.1:${server.http.address().port}/`;
    return server;
  }

  constructor() {
    // The terminal the next opened port reaches, set by the test.
    this.terminal = null;
    // Whether the bridge notes the turns of each block (see bridge).
    this.timing = false;
    // Whether pages are served cross-origin isolated, for a finer clock.
    this.isolated = false;
    this.lines = [];
    this.http = http.createServer((request, response) => {
      const name = decodeURIComponent(new URL(request.url, 'http://host').pathname).replace(/^\/+/, '') || 'index.html';
      const file = path.join(paths.page, path.basename(name));
      fs.readFile(file, (error, body) => {
        if (error) {
          response.writeHead(404);
          response.end();
          return;
        }
        // Cross-origin isolation gives the page's clock 5 µs steps instead of 100 µs.
        const isolation = this.isolated ? {'Cross-Origin-Opener-Policy': 'same-origin',
                                           'Cross-Origin-Embedder-Policy': 'require-corp'} : {};
        response.writeHead(200, {'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream',
                                 'Cache-Control': 'no-store', ...isolation});
        response.end(body);
      });
    });
    this.http.on('upgrade', (request, socket) => {
      const url = new URL(request.url, 'http://host');
      const key = request.headers['sec-websocket-key'];
      if (url.pathname !== '/line' || !key || !this.terminal) {
        socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
        return;
      }
      const accept = crypto.createHash('sha1').update(key + websocketGuid).digest('base64');
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                   `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      const record = {baud: Number(url.searchParams.get('baud')), written: 0};
      this.lines.push(record);
      bridge(socket, this.terminal, record, this.timing);
    });
  }

  async stop() {
    this.http.closeAllConnections();
    await new Promise((resolve) => this.http.close(resolve));
  }
}

// ---- the browser ---------------------------------------------------------

export async function launchBrowser() {
  // The machine's network is closed: nothing may reach out on its own.
  return chromium.launch({
    executablePath: paths.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// A page of the window in a fresh context (nothing granted, nothing stored),
// with the stand-in for navigator.serial unless `standIn` is false, and
// without Web Serial at all when `serial` is false. With `clock`, the page's
// clock is Playwright's, for the test to move on. `scripts`: more files to
// inject before the page loads.
export async function openPage(browser, server, {standIn = {}, serial = true, clock = false, scripts = [], slowWasm = 0} = {}) {
  const context = await browser.newContext({viewport: {width: 560, height: 440}});
  // A slow network: the page's WebAssembly comes `slowWasm` ms late.
  if (slowWasm) {
    await context.route('**/tarnwick.wasm', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, slowWasm));
      await route.continue();
    });
  }
  if (!serial) await context.addInitScript(() => { delete Navigator.prototype.serial; });
  for (const script of scripts) await context.addInitScript({path: script});
  if (standIn !== false) {
    await context.addInitScript((choices) => { window.tarnwickStandIn = choices; }, standIn);
    await context.addInitScript({path: path.join(here, 'serial_stand_in.js')});
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  if (clock) await page.clock.install();
  await page.goto(server.url);
  return {context, page, problems};
}

// A page of the window that the driver does not watch, for the benchmark.
// Playwright watches the network of every page it drives: the browser then
// reports each WebSocket message with its bytes to the driver, in the test's
// own process, which costs a block's round trip about 0.2 ms on this
// machine, and a user's browser has no such client. This page lives in a
// browser context that Playwright does not know (so it leaves its targets
// alone) and is driven through a bare DevTools session that enables only
// Page (for the stand-in, injected as openPage injects it) and Runtime
// (to evaluate and to hear of script errors). The page itself is the same.
// `standIn`: as for openPage (false: the browser's own Web Serial);
// `scripts`: more files to inject before the page loads.
export async function openUnwatchedPage(browser, server, {standIn = {}, scripts = []} = {}) {
  const cdp = await browser.newBrowserCDPSession();
  const {browserContextId} = await cdp.send('Target.createBrowserContext');
  const {targetId} = await cdp.send('Target.createTarget', {url: 'about:blank', browserContextId});
  // A session of its own on the page: messages wrapped for the browser's
  // session, as Playwright's sessions cannot be addressed to a child.
  const {sessionId} = await cdp.send('Target.attachToTarget', {targetId, flatten: false});
  const problems = [];
  const pending = new Map();
  let lastId = 0;
  cdp.on('Target.receivedMessageFromTarget', (event) => {
    if (event.sessionId !== sessionId) return;
    const message = JSON.parse(event.message);
    if (message.id !== undefined) {
      pending.get(message.id)?.(message);
      pending.delete(message.id);
    } else if (message.method === 'Runtime.exceptionThrown') {
      problems.push(message.params.exceptionDetails.exception?.description ?? message.params.exceptionDetails.text);
    } else if (message.method === 'Runtime.consoleAPICalled' && message.params.type === 'error') {
      problems.push(message.params.args.map((arg) => arg.value ?? arg.description).join(' '));
    }
  });
  const call = (method, params = {}) => new Promise((resolve, reject) => {
    const id = ++lastId;
    pending.set(id, (message) => (message.error ? reject(new Error(`${method}: ${message.error.message}`))
                                                : resolve(message.result)));
    cdp.send('Target.sendMessageToTarget', {sessionId, message: JSON.stringify({id, method, params})}).catch(reject);
  });
  const page = {
    problems,
    // The value of `expression` (awaited); `userGesture` lets it do what
    // needs a click, such as opening the port chooser.
    async evaluate(expression, {userGesture = false} = {}) {
      const result = await call('Runtime.evaluate', {expression, awaitPromise: true, returnByValue: true, userGesture});
      if (result.exceptionDetails) {
        throw new Error(result.exceptionDetails.exception?.description ?? result.exceptionDetails.text);
      }
      return result.result.value;
    },
    async waitFor(expression, timeout = 20_000) {
      const deadline = Date.now() + timeout;
      while (!(await page.evaluate(expression))) {
        if (Date.now() > deadline) throw new Error(`gave up waiting for ${expression}`);
        await new Promise((wake) => setTimeout(wake, 10));
      }
    },
    async close() {
      await cdp.send('Target.disposeBrowserContext', {browserContextId}).catch(() => {});
      await cdp.detach().catch(() => {});
    },
  };
  await call('Page.enable');
  await call('Runtime.enable');
  if (standIn !== false) {
    await call('Page.addScriptToEvaluateOnNewDocument',
               {source: `window.tarnwickStandIn = ${JSON.stringify(standIn)};`});
    await call('Page.addScriptToEvaluateOnNewDocument',
               {source: fs.readFileSync(path.join(here, 'serial_stand_in.js'), 'utf8')});
  }
  for (const script of scripts) {
    await call('Page.addScriptToEvaluateOnNewDocument', {source: fs.readFileSync(script, 'utf8')});
  }
  await call('Page.navigate', {url: server.url});
  return page;
}
