// A private desktop session for browser tests: Xvfb (display chosen by the server), a session
// bus with a tray watcher, a temporary home, and the program under test started in it with
// its test transport. Options add a private PulseAudio server (a null output and a null
// microphone), recording default handlers for files, folders and web addresses, and a file
// manager on the session bus that records what it is asked to show. Everything started here
// is ended by pid.
import { spawn, spawnSync } from 'node:child_process';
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

// The argument lists that reached a recording handler: one NUL-terminated record per
// argument, one line per launch.
function readLaunches(file) {
  let text = '';
  try { text = fs.readFileSync(file, 'utf8'); } catch { return []; }
  return text.split('\n').filter((l) => l.length > 0).map((l) => l.split('\0').slice(0, -1));
}

export class Session {
  // options: pulse (a private PulseAudio server with null microphones, named by `mics`),
  // opener (recording default handlers), fileManager (a recording file manager on the bus),
  // env (more variables for the program), screen (the X screen's size, "1280x720" unless given).
  constructor(sourceDir, options = {}) {
    this.sourceDir = sourceDir;
    this.options = options;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brivon-browser-'));
    this.children = [];
  }

  async start() {
    const home = path.join(this.dir, 'home');
    const run = path.join(this.dir, 'run');
    fs.mkdirSync(home, { recursive: true });
    fs.mkdirSync(run, { recursive: true, mode: 0o700 });
    const screen = `${this.options.screen || '1280x720'}x24`;
    const xvfb = await startReporting('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], process.env);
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
      // The service and the update host are never the real ones: a closed local port answers at once.
      BRIVON_SERVER: 'http://127.0.0.1:9',
      BRIVON_UPDATE_URL: 'https://127.0.0.1:9/latest.json',
      ...(this.options.env || {}),
    };
    if (this.options.pulse) await this.startPulse();
    if (this.options.opener) this.installOpener();
    if (this.options.fileManager) await this.startFileManager();
    const sni = path.join(this.dir, 'sni.json');
    this.children.push(spawn('/usr/bin/python3', [path.join(this.sourceDir, 'tools/sni_watcher/sni_watcher.py'), 'serve', sni],
      { env: this.env, stdio: 'ignore' }));
    await waitFor(() => fs.existsSync(sni), 20000, 'the tray watcher');
  }

  // PulseAudio as the project's fixtures start it, plus null sources as microphones.
  async startPulse() {
    const base = path.join(this.dir, 'pulse');
    for (const d of ['run', 'state', 'home']) fs.mkdirSync(path.join(base, d), { recursive: true });
    const socket = path.join(base, 'run/native');
    // Microphones as [name, default] in the server's order (the first one the default); two
    // unless options.mics names others.
    this.mics = this.options.mics || [['Micro de prueba', true], ['Otro micro', false]];
    fs.writeFileSync(path.join(base, 'default.pa'), [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      'load-module module-null-sink sink_name=s rate=48000 channels=2',
      ...this.mics.flatMap(([name], i) => [
        `load-module module-null-source source_name=mic${i} rate=48000 channels=1`,
        `update-source-proplist mic${i} device.description="${name}"`,
      ]),
      'set-default-sink s',
      'set-default-source mic0',
      '',
    ].join('\n'));
    const pulseEnv = { PULSE_SERVER: `unix:${socket}`, PULSE_RUNTIME_PATH: path.join(base, 'run'), PULSE_STATE_PATH: path.join(base, 'state') };
    this.children.push(spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no',
      '--system=no', '-F', path.join(base, 'default.pa'), `--log-target=file:${path.join(base, 'pa.log')}`],
    { env: { ...process.env, ...pulseEnv, HOME: path.join(base, 'home') }, stdio: 'ignore' }));
    await waitFor(() => spawnSync('pactl', [`--server=unix:${socket}`, 'info'], { stdio: 'ignore' }).status === 0, 30000, 'PulseAudio');
    Object.assign(this.env, pulseEnv);
  }

  // Default handlers for .mp4 files, folders and http(s) addresses that record their
  // arguments; GIO reads only these private XDG folders and the system's MIME database.
  installOpener() {
    const apps = path.join(this.env.XDG_DATA_HOME, 'applications');
    fs.mkdirSync(apps, { recursive: true });
    fs.mkdirSync(this.env.XDG_CONFIG_HOME, { recursive: true });
    this.openedFile = path.join(this.dir, 'opened');
    const recorder = path.join(this.dir, 'recorder.sh');
    fs.writeFileSync(recorder, `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done >> '${this.openedFile}'\nprintf '\\n' >> '${this.openedFile}'\n`, { mode: 0o700 });
    fs.writeFileSync(path.join(apps, 'rec-file.desktop'),
      `[Desktop Entry]\nType=Application\nName=RecFile\nExec=${recorder} %f\nMimeType=video/mp4;inode/directory;\n`);
    fs.writeFileSync(path.join(apps, 'rec-url.desktop'),
      `[Desktop Entry]\nType=Application\nName=RecUrl\nExec=${recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`);
    fs.writeFileSync(path.join(this.env.XDG_CONFIG_HOME, 'mimeapps.list'),
      '[Default Applications]\nvideo/mp4=rec-file.desktop\ninode/directory=rec-file.desktop\n' +
      'x-scheme-handler/https=rec-url.desktop\nx-scheme-handler/http=rec-url.desktop\n');
    this.env.XDG_CONFIG_DIRS = path.join(this.dir, 'none');
    this.env.XDG_DATA_DIRS = '/usr/share';
  }

  // Every launch of a recording handler so far: each one's argument list.
  launches() {
    return readLaunches(this.openedFile);
  }

  async startFileManager() {
    this.shownFile = path.join(this.dir, 'shown.jsonl');
    const ready = path.join(this.dir, 'file-manager.ready');
    this.children.push(spawn('/usr/bin/python3', [path.join(this.sourceDir, 'tests/browser/file_manager.py'), this.shownFile, ready],
      { env: this.env, stdio: 'ignore' }));
    await waitFor(() => fs.existsSync(ready), 20000, 'the file manager');
  }

  // The URI lists the file manager was asked to show.
  shown() {
    let text = '';
    try { text = fs.readFileSync(this.shownFile, 'utf8'); } catch { return []; }
    return text.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  }

  // Starts the program with its test transport; resolves with {port, token}.
  async startProgram(exe, args = [], env = {}) {
    const transportFile = path.join(this.dir, 'transport.json');
    fs.rmSync(transportFile, { force: true });
    this.stderrPath = path.join(this.dir, 'program.log');
    const log = fs.openSync(this.stderrPath, 'a');
    this.program = spawn(exe, args, { env: { ...this.env, ...env, BRIVON_TEST_TRANSPORT_FILE: transportFile }, stdio: ['ignore', log, log] });
    fs.closeSync(log);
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

  // Ends the program with SIGTERM; resolves with its exit code (null after a signal).
  async stopProgram(ms = 30000) {
    const child = this.program;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      let timer;
      await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, ms); })]);
      clearTimeout(timer);
    }
    this.children = this.children.filter((c) => c !== child);
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      throw new Error(`the program did not end within ${ms} ms of SIGTERM`);
    }
    return child.exitCode;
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
