// The outside services a browser test points the program at, each on a port the system picks
// and ended by pid: the BrivonBot service double (plain HTTP, scripted through its control
// port), a test CA, the voice-model server and the release host (both over TLS with that CA),
// and a minisign key that signs releases.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { waitFor } from './session.mjs';

const PYTHON = '/usr/bin/python3';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// Resolves with the child once its standard output holds a first line, and that line.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} reported nothing`)), 30000);
    child.stdout.on('data', (d) => {
      text += d.toString();
      const end = text.indexOf('\n');
      if (end >= 0 && timer) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
    child.on('exit', (code) => reject(new Error(`${what} ended early (${code})`)));
  });
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  let timer;
  await Promise.race([gone, new Promise((r) => { timer = setTimeout(r, 10000); })]);
  clearTimeout(timer);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

export class ServiceDouble {
  constructor(sourceDir) {
    this.script = path.join(sourceDir, 'tools/service_double/service_double.py');
  }

  async start() {
    this.child = spawn(PYTHON, [this.script], { stdio: ['ignore', 'pipe', 'ignore'] });
    const ports = JSON.parse(await firstLine(this.child, 'the service double'));
    this.url = `http://127.0.0.1:${ports.port}`;
    this.control = `http://127.0.0.1:${ports.control}`;
  }

  async post(route, body) {
    const answer = await fetch(`${this.control}${route}`, { method: 'POST', body: JSON.stringify(body) });
    if (!answer.ok) throw new Error(`service double ${route}: ${answer.status}`);
  }

  // The next requests of `route` get `replies` in order, then `fallback` (the double's own
  // answer when not given).
  reply(route, replies, fallback) {
    return this.post('/script', fallback === undefined ? { route, replies } : { route, replies, default: fallback });
  }

  // Actions run now on every open websocket.
  send(actions) {
    return this.post('/ws/send', { actions });
  }

  async log() {
    return (await fetch(`${this.control}/log`)).json();
  }

  async requests(route) {
    return (await this.log()).http.filter((r) => r.route === route);
  }

  async openSockets() {
    return (await this.log()).ws.filter((w) => w.open).length;
  }

  stop() {
    return stopChild(this.child);
  }
}

// A CA and a server certificate for 127.0.0.1; the program trusts the CA through SSL_CERT_FILE.
export function makeTestCa(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const f = (name) => path.join(dir, name);
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=BrivonClips test CA',
    '-keyout', f('ca.key'), '-out', f('ca.pem')]);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', f('server.key'),
    '-out', f('server.csr')]);
  run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('server.ext'), '-out', f('server.pem')]);
  return { caFile: f('ca.pem'), certFile: f('server.pem'), keyFile: f('server.key') };
}

// A small generated Whisper model served over TLS; its path picks how the answer is framed
// ("/full" whole, "/short" cut halfway).
export class ModelServer {
  constructor(sourceDir, dir, ca) {
    this.sourceDir = sourceDir;
    this.dir = dir;
    this.ca = ca;
  }

  async start() {
    fs.mkdirSync(this.dir, { recursive: true });
    const model = path.join(this.dir, 'model.bin');
    run(PYTHON, [path.join(this.sourceDir, 'tools/whisper_model/make_model.py'), model, 'hola']);
    this.sha256 = crypto.createHash('sha256').update(fs.readFileSync(model)).digest('hex');
    const portFile = path.join(this.dir, 'port');
    this.child = spawn(PYTHON, [path.join(this.sourceDir, 'tools/model_server/serve.py'), '--cert', this.ca.certFile,
      '--key', this.ca.keyFile, '--model', model, '--port-file', portFile, '--log', path.join(this.dir, 'requests.log')],
    { stdio: 'ignore' });
    const port = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8'), 20000, 'the model server');
    this.base = `https://127.0.0.1:${port}`;
  }

  stop() {
    return stopChild(this.child);
  }
}

// The release host (tools/release_double) over TLS, with a minisign key whose public half the
// program's test build takes from BRIVON_TEST_UPDATE_PUBKEY.
export class ReleaseHost {
  constructor(sourceDir, dir, ca) {
    this.sourceDir = sourceDir;
    this.root = path.join(dir, 'www');
    this.keyDir = path.join(dir, 'key');
    this.ca = ca;
  }

  async start() {
    fs.mkdirSync(this.root, { recursive: true });
    fs.mkdirSync(this.keyDir, { recursive: true });
    this.secret = path.join(this.keyDir, 'release.key');
    const pub = path.join(this.keyDir, 'release.pub');
    run('minisign', ['-G', '-W', '-f', '-p', pub, '-s', this.secret]);
    this.pubkey = fs.readFileSync(pub).toString('base64');
    this.child = spawn(PYTHON, [path.join(this.sourceDir, 'tools/release_double/release_double.py'), this.root,
      this.ca.certFile, this.ca.keyFile], { stdio: ['ignore', 'pipe', 'ignore'] });
    const port = await firstLine(this.child, 'the release host');
    this.base = `https://127.0.0.1:${port}`;
    this.manifestUrl = `${this.base}/releases/latest.json`;
  }

  // Offers `version` as a signed package holding `files` ({name: text}) in one top folder;
  // `query` bends how the package is served (see the release double).
  publish(version, files, query = '') {
    const name = `brivonclips-${version}-linux-x86_64.tar.gz`;
    const stage = path.join(this.root, `stage-${version}`);
    const top = path.join(stage, `brivonclips-${version}`);
    fs.mkdirSync(top, { recursive: true });
    for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(top, file), text);
    const archive = path.join(this.root, name);
    run('tar', ['-czf', archive, '-C', stage, path.basename(top)]);
    run('minisign', ['-S', '-s', this.secret, '-m', archive, '-t',
      `timestamp:1767225600\tfile:${name}\tversion:${version}`]);
    const signature = fs.readFileSync(`${archive}.minisig`).toString('base64');
    const manifest = {
      version, notes: '', pub_date: '2026-01-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `${this.base}/${name}${query}`, signature } },
    };
    fs.mkdirSync(path.join(this.root, 'releases'), { recursive: true });
    fs.writeFileSync(path.join(this.root, 'releases/latest.json'), JSON.stringify(manifest));
  }

  stop() {
    return stopChild(this.child);
  }
}
