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
        response.writeHead(200, {'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream',
                                 'Cache-Control': 'no-store'});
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
// clock is Playwright's, for the test to move on.
export async function openPage(browser, server, {standIn = {}, serial = true, clock = false} = {}) {
  const context = await browser.newContext({viewport: {width: 560, height: 440}});
  if (!serial) await context.addInitScript(() => { delete Navigator.prototype.serial; });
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
