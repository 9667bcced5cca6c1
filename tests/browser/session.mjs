// A private desktop session for browser tests: Xvfb (display chosen by the server), a session
// bus with a tray watcher, a temporary home, and the program under test started in it with
// its test transport. Everything started here is ended by pid.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Starts a server that prints its address on descriptor 3; resolves with that text.
function startReporting(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${cmd} reported nothing`)), 30000);
    child.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, text: text.trim() });
      }
    });
    child.on('exit', (code) => reject(new Error(`${cmd} ended early (${code})`)));
  });
}

export class Session {
  constructor(sourceDir) {
    this.sourceDir = sourceDir;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brivon-browser-'));
    this.children = [];
  }

  async start() {
    const home = path.join(this.dir, 'home');
    const run = path.join(this.dir, 'run');
    fs.mkdirSync(home, { recursive: true });
    fs.mkdirSync(run, { recursive: true, mode: 0o700 });
    const xvfb = await startReporting('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset'], process.env);
    this.children.push(xvfb.child);
    const bus = await startReporting('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=3'], process.env);
    this.children.push(bus.child);
    this.env = {
      ...process.env,
      DISPLAY: `:${xvfb.text}`,
      DBUS_SESSION_BUS_ADDRESS: bus.text,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_RUNTIME_DIR: run,
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      ASAN_OPTIONS: 'detect_leaks=0',
    };
    const sni = path.join(this.dir, 'sni.json');
    this.children.push(spawn('/usr/bin/python3', [path.join(this.sourceDir, 'tools/sni_watcher/sni_watcher.py'), 'serve', sni],
      { env: this.env, stdio: 'ignore' }));
    await waitFor(() => fs.existsSync(sni), 20000, 'the tray watcher');
  }

  // Starts the program with its test transport; resolves with {port, token}.
  async startProgram(exe, args = []) {
    const transportFile = path.join(this.dir, 'transport.json');
    this.stderrPath = path.join(this.dir, 'program.log');
    const log = fs.openSync(this.stderrPath, 'a');
    this.program = spawn(exe, args, { env: { ...this.env, BRIVON_TEST_TRANSPORT_FILE: transportFile }, stdio: ['ignore', log, log] });
    this.children.push(this.program);
    return waitFor(() => {
      if (this.program.exitCode !== null) throw new Error(`the program ended: ${this.programLog()}`);
      try {
        return JSON.parse(fs.readFileSync(transportFile, 'utf8'));
      } catch {
        return null;
      }
    }, 60000, 'the test transport');
  }

  programLog() {
    try { return fs.readFileSync(this.stderrPath, 'utf8'); } catch { return ''; }
  }

  async stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        let timer;
        await Promise.race([new Promise((r) => child.once('exit', r)), new Promise((r) => { timer = setTimeout(r, 10000); })]);
        clearTimeout(timer);
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
