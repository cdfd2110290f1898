// The page over Chromium's own Web Serial, against the simulated device.
//
// Chromium lists a serial port only when its device number belongs to a
// serial driver (/proc/tty/drivers), so it never shows a pseudo-terminal.
// What it opens for a listed port is the node in /dev, though: in a private
// mount namespace, the simulated device's pseudo-terminal bind-mounted over
// /dev/ttyS0 is what Chromium opens when the page opens that port. The
// browser's policy SerialAllowAllPortsForUrls, in a private copy of its
// managed-policy folder bound in the same namespace, grants the page's origin
// every port, so no chooser comes up. The machine's own /etc/chromium and
// /dev stay as they are outside the namespace, and a node is bound only
// after checking that the node it binds is a pseudo-terminal.
//
//   node serial_namespace.mjs COMMAND [ARG]...
// runs COMMAND in a private mount namespace, or says why it cannot and exits
// with 77 (skipped) where the harness cannot work: not root, or no ttyS port
// that Chromium could list. The test and the benchmark then use
// SerialNamespace inside it.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const skipped = 77;
// Unix 98 pseudo-terminals' slaves (Documentation/admin-guide/devices.txt).
const ptyMajor = 136;
const hostNamespaceVariable = 'TARNWICK_HOST_MOUNT_NAMESPACE';
const policyFolders = ['/etc/chromium/policies/managed', '/etc/chromium/policies', '/etc/chromium'];

const mountNamespace = (pid) => fs.readlinkSync(`/proc/${pid}/ns/mnt`);
const major = (rdev) => Math.floor(rdev / 256) & 0xfff;

// The ttyS ports the kernel shows, with their nodes in /dev, as Chromium lists them.
export function serialNodes() {
  let names = [];
  try {
    names = fs.readdirSync('/sys/class/tty').filter((name) => /^ttyS\d+$/.test(name));
  } catch {
    return [];
  }
  return names.sort((a, b) => Number(a.slice(4)) - Number(b.slice(4))).map((name) => `/dev/${name}`)
      .filter((node) => {
        try {
          return fs.statSync(node).isCharacterDevice();
        } catch {
          return false;
        }
      });
}

// Why the harness cannot run on this machine, or null when it can.
export function whyNot() {
  if (process.getuid() !== 0) return 'needs root, for a private mount namespace (unshare -m) and its bind mounts';
  if (serialNodes().length === 0) {
    return 'no ttyS port in /sys/class/tty with its node in /dev: Chromium lists no port to stand a pseudo-terminal in for';
  }
  if (!policyFolders.some((folder) => fs.existsSync(folder))) return 'no /etc/chromium: Debian\'s chromium is not installed';
  return null;
}

function run(command, args) {
  const done = spawnSync(command, args, {encoding: 'utf8'});
  if (done.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${(done.stderr || done.error || '').toString().trim()}`);
  }
}
const mount = (...args) => run('mount', args);
const unmount = (node) => run('umount', [node]);

// Inside the private namespace: the policy for the page's origin and the
// device's terminal over every listed ttyS node.
export class SerialNamespace {
  // `origin`: the page's, e.g. http://127.0.0.1:40123.
  static enter(origin) {
    const host = process.env[hostNamespaceVariable];
    const own = mountNamespace('self');
    // The wrapper names the namespace it started from; pid 1's is compared
    // too where it may be read.
    let first = null;
    try {
      first = mountNamespace(1);
    } catch {}
    if (!host || own === host || own === first) {
      throw new Error('refusing to bind anything: not in a private mount namespace (run through serial_namespace.mjs)');
    }
    const nodes = serialNodes();
    if (nodes.length === 0) throw new Error(whyNot() ?? 'no ttyS node');
    const line = new SerialNamespace(nodes);
    line.grant(origin);
    return line;
  }

  constructor(nodes) {
    this.nodes = nodes;
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-serial-policy-'));
    this.guard = null;
    this.bound = null;
  }

  grant(origin) {
    const existing = policyFolders.find((folder) => fs.existsSync(folder));
    const copy = path.join(this.folder, 'copy');
    fs.cpSync(existing, copy, {recursive: true});
    const managed = path.join(copy, path.relative(existing, policyFolders[0]));
    fs.mkdirSync(managed, {recursive: true});
    fs.writeFileSync(path.join(managed, 'tarnwick-serial.json'),
                     JSON.stringify({SerialAllowAllPortsForUrls: [origin]}, null, 2) + '\n');
    mount('--bind', copy, existing);
  }

  // Binds the pseudo-terminal `terminal` over every listed ttyS node.
  // Refuses anything that is not a pseudo-terminal, before the bind and after
  // it. The first terminal bound is the guard, which stays under every later
  // one for the namespace's life, so that no real port is ever in reach: a
  // terminal that has closed cannot be bound over (its node is gone), so the
  // one bound before the next is taken off first, laying the guard bare.
  bind(terminal) {
    const wanted = fs.statSync(terminal);
    if (!wanted.isCharacterDevice() || major(wanted.rdev) !== ptyMajor) {
      throw new Error(`refusing to bind ${terminal} over the serial ports: not a pseudo-terminal (major ${
        major(wanted.rdev)}, not ${ptyMajor})`);
    }
    for (const node of this.nodes) {
      if (this.guard) {
        if (this.bound) unmount(node);
        const under = fs.statSync(node);
        if (under.rdev !== this.guard.rdev) throw new Error(`${node} is no longer the guard terminal: stopping`);
      }
      mount('--bind', terminal, node);
      const now = fs.statSync(node);
      if (now.rdev !== wanted.rdev) throw new Error(`${node} is not ${terminal} after the bind (major ${major(now.rdev)}): stopping`);
    }
    if (this.guard) this.bound = terminal;
    else this.guard = wanted;
  }

  // The namespace goes with the process; only the policy's copy is left to remove.
  close() {
    fs.rmSync(this.folder, {recursive: true, force: true});
  }
}

// Runs the command in a private mount namespace, or exits with 77 and the reason.
function main(command) {
  if (command.length === 0) {
    process.stderr.write('usage: node serial_namespace.mjs COMMAND [ARG]...\n');
    process.exit(2);
  }
  const reason = whyNot();
  if (reason) {
    process.stdout.write(`skipped: the page over Chromium's own Web Serial ${reason}\n`);
    process.exit(skipped);
  }
  const run = spawnSync('unshare', ['--mount', '--propagation', 'private', '--', ...command], {
    stdio: 'inherit',
    env: {...process.env, [hostNamespaceVariable]: mountNamespace('self')},
  });
  if (run.error) {
    process.stderr.write(`serial_namespace: cannot run unshare: ${run.error.message}\n`);
    process.exit(1);
  }
  process.exit(run.status ?? 1);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
