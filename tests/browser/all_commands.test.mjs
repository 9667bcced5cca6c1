// Every command of the program's command table, called from Chromium through the test
// transport against the real program in a private desktop session: the answers and error
// texts the page gets, the events it hears, and what the commands change on disk, in the
// desktop's handlers, on the X server's shortcuts and across a restart.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import initScriptModule from './init_script.cjs';
import { Session, waitFor } from './session.mjs';

const { initScript } = initScriptModule;

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../..');
const exe = process.env.BRIVONCLIPS_EXE;
const chromiumPath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => fs.existsSync(p));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const EVENTS = ['status-changed', 'clip-saving', 'clip-uploading', 'clip-error', 'clip-saved', 'clip-note-plan',
  'cloud-changed', 'voice-changed', 'update-changed', 'update-none'];
const COMMANDS = ['get_status', 'get_settings', 'save_settings', 'list_monitors', 'list_mics', 'toggle_recording',
  'request_clip', 'list_clips', 'open_clip', 'reveal', 'open_logs', 'open_url', 'pick_folder', 'app_info',
  'copy_diagnostics', 'get_cloud', 'cloud_link', 'cloud_link_cancel', 'cloud_unlink', 'get_voice',
  'voice_download_model', 'voice_delete_model', 'get_update', 'check_update', 'install_update'];

const BLOCKS_KEY = {
  es: 'Ese atajo bloquearía una tecla común en todo el escritorio. Usa dos modificadores (Ctrl+Alt+…, Ctrl+Shift+…) o una tecla F.',
  en: 'That shortcut would block a common key across the whole desktop. Use two modifiers (Ctrl+Alt+…, Ctrl+Shift+…) or an F key.',
};
const SAVE_IS_PAUSE = {
  es: 'Guardar y pausar no pueden usar el mismo atajo.',
  en: "Saving and pausing can't use the same shortcut.",
};
const VOICE_CLASHES = {
  es: 'La tecla de voz no puede ser la misma que la de guardar o pausar.',
  en: "The voice key can't be the same as saving or pausing.",
};
const USER_NAME = 'brivontester';

// A loopback port that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

let session, browser, context, page, dirs, servicePort;
const called = new Set();

// Every call answers {ok, value} or {ok: false, error} with the plain rejection text.
async function call(cmd, args = {}) {
  called.add(cmd);
  return page.evaluate(async ([c, a]) => {
    try {
      return { ok: true, value: await window.global_api_object.core.invoke(c, a) };
    } catch (e) {
      return { ok: false, error: e };
    }
  }, [cmd, args]);
}
async function value(cmd, args = {}) {
  const r = await call(cmd, args);
  assert.ok(r.ok, `${cmd} failed: ${r.error}`);
  return r.value;
}
const events = () => page.evaluate(() => window.__events.slice());
const clearEvents = () => page.evaluate(() => { window.__events.length = 0; });
const eventsNamed = async (name) => (await events()).filter((e) => e.event === name);

// A new page on the program's transport that records every event of the table.
async function connect(transport) {
  if (context) await context.close();
  context = await browser.newContext({ bypassCSP: true });
  const collect = `window.__events = [];
for (const name of ${JSON.stringify(EVENTS)})
  window.global_api_object.event.listen(name, (e) => window.__events.push({ event: e.event, payload: e.payload }));`;
  await context.addInitScript({ content: `${initScript(transport)}\n${collect}` });
  page = await context.newPage();
  await page.route('http://brivon.test/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>t</title>' }));
  await page.goto('http://brivon.test/');
}

async function startProgram(pickFolder) {
  const transport = await session.startProgram(exe, ['--minimized'], { BRIVON_TEST_PICK_FOLDER: pickFolder });
  await connect(transport);
  await waitFor(async () => (await call('get_status')).ok, 30000, 'the first answer');
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
function segments() {
  try {
    return fs.readdirSync(dirs.buffer).filter((n) => /^seg_\d+\.ts$/.test(n)).length;
  } catch {
    return 0;
  }
}
async function recordingWithBuffer(ms = 90000) {
  await waitFor(async () => (await value('get_status')).running && segments() >= 3, ms,
    `recording with a few segments\n${session.programLog()}`);
}
function key(keys) {
  const r = spawnSync('xdotool', ['key', '--clearmodifiers', keys], { env: session.env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}
async function clipSaved(ms = 60000) {
  return waitFor(async () => (await eventsNamed('clip-saved'))[0], ms, `clip-saved\n${session.programLog()}`);
}

before(async () => {
  assert.ok(exe, 'BRIVONCLIPS_EXE names the program');
  assert.ok(chromiumPath, 'Debian chromium is installed');
  servicePort = await closedPort();
  session = new Session(sourceDir, {
    pulse: true,
    opener: true,
    fileManager: true,
    env: {
      USER: USER_NAME,
      LOGNAME: USER_NAME,
      BRIVON_SERVER: `http://127.0.0.1:${servicePort}//`,
      BRIVON_UPDATE_URL: `https://127.0.0.1:${servicePort}/latest.json`,
    },
  });
  await session.start();
  const home = session.env.HOME;
  const config = path.join(session.env.XDG_CONFIG_HOME, 'com.brivonbot.clips');
  const data = path.join(session.env.XDG_DATA_HOME, 'com.brivonbot.clips');
  dirs = {
    home, config, data,
    settings: path.join(config, 'settings.json'),
    account: path.join(config, 'account.json'),
    model: path.join(data, 'models/ggml-base.bin'),
    buffer: path.join(data, 'buffer'),
    logs: path.join(data, 'logs'),
    clips: path.join(home, 'Mis clips'),
    autostart: path.join(session.env.XDG_CONFIG_HOME, 'autostart/com.brivonbot.clips.desktop'),
  };
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(dirs.settings, JSON.stringify({
    language: 'es', clip_secs: 10, clips_dir: dirs.clips, fps: 30, tray_hint_shown: true, notify_on_save: false,
    // Free text that holds both the home folder and the user name, for the diagnostics.
    mic_device: `${home}/Micro de ${USER_NAME}`,
  }));
  // A linked account (older plain-token form) and a voice model already in place.
  fs.writeFileSync(dirs.account, JSON.stringify({ server: `http://127.0.0.1:${servicePort}`, channel: 'canal_prueba', token: 't0k3n' }));
  fs.mkdirSync(path.dirname(dirs.model), { recursive: true });
  fs.writeFileSync(dirs.model, 'not really a model');
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=LocalNetworkAccessChecks'],
  });
  await startProgram('');
});

after(async () => {
  if (browser) await browser.close();
  if (session) await session.stop();
});

test('save_settings refuses bad input with its texts and changes nothing', { timeout: 60000 }, async () => {
  const before = await value('get_settings');
  const fileBefore = fs.readFileSync(dirs.settings, 'utf8');
  const refused = [
    [{ hotkey: 'Control+KeyC' }, BLOCKS_KEY.es],
    [{ hotkey: 'Control+KeyC', language: 'en' }, BLOCKS_KEY.en],
    [{ pause_hotkey: 'Control+Alt+Tab' }, BLOCKS_KEY.es],
    [{ hotkey: 'Control+Shift+Escape' }, BLOCKS_KEY.es],
    [{ hotkey: 'Alt+F4' }, BLOCKS_KEY.es],
    [{ voice_hotkey: 'KeyV', voice_enabled: false }, BLOCKS_KEY.es],
    // A refused shortcut takes the other changes of the same call down with it.
    [{ hotkey: 'KeyA', clip_secs: 60, theme: 'light', autostart: true, clips_dir: '' }, BLOCKS_KEY.es],
    [{ hotkey: 'Control+Alt+KeyC', pause_hotkey: 'control+alt+keyc' }, SAVE_IS_PAUSE.es],
    [{ hotkey: 'Control+Alt+KeyC', pause_hotkey: 'control+alt+keyc', language: 'en' }, SAVE_IS_PAUSE.en],
    [{ voice_hotkey: 'CONTROL+ALT+KEYP', voice_enabled: false }, VOICE_CLASHES.es],
    [{ voice_hotkey: 'Control+Alt+KeyC', voice_enabled: true, language: 'en' }, VOICE_CLASHES.en],
  ];
  for (const [change, error] of refused)
    assert.deepEqual(await call('save_settings', { new: { ...before, ...change } }), { ok: false, error }, JSON.stringify(change));

  const unread = 'invalid args `new` for command `save_settings`: ';
  assert.deepEqual(await call('save_settings', {}),
    { ok: false, error: `${unread}command save_settings missing required key new` });
  assert.deepEqual(await call('save_settings', { new: Array(25).fill(0) }),
    { ok: false, error: `${unread}invalid length 25, expected at most 24 values` });
  for (const bad of [{ ...before, fps: '60' }, 'text', null]) {
    const r = await call('save_settings', { new: bad });
    assert.equal(r.ok, false);
    assert.ok(r.error.startsWith(unread) && r.error.length > unread.length, r.error);
  }

  assert.deepEqual(await value('get_settings'), before);
  assert.equal(fs.readFileSync(dirs.settings, 'utf8'), fileBefore);
  assert.ok(!fs.existsSync(dirs.autostart));
});

test('toggle_recording, request_clip and list_clips', { timeout: 150000 }, async () => {
  await recordingWithBuffer();
  await clearEvents();
  assert.equal(await value('request_clip'), null);
  const saved = (await clipSaved()).payload;
  const clipEvents = (await events()).filter((e) => e.event.startsWith('clip-'));
  assert.deepEqual(clipEvents.slice(0, 2).map((e) => e.event), ['clip-saving', 'clip-saved'], JSON.stringify(clipEvents));
  assert.equal(clipEvents[0].payload, 10);
  assert.deepEqual(Object.keys(saved), ['created_at', 'duration', 'file_name', 'path', 'seconds', 'size_bytes', 'thumb', 'url']);
  assert.equal(saved.path, path.join(dirs.clips, saved.file_name));
  assert.match(saved.file_name, /^BrivonClip_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?\.mp4$/);
  // What the file lasts, at most the clip length: whole segments of two seconds, or part of one
  // when the segment still being written had to be taken (a machine under load).
  assert.ok(saved.seconds >= 2 && saved.seconds <= 10, `${saved.seconds}`);
  assert.equal(typeof saved.duration, 'number');
  assert.ok(saved.thumb.startsWith('data:image/jpeg;base64,'), saved.thumb.slice(0, 40));
  assert.equal(saved.url, null);
  assert.equal(fs.statSync(saved.path).size, saved.size_bytes);

  const clips = await value('list_clips');
  const listed = clips.find((c) => c.file_name === saved.file_name);
  assert.ok(listed, JSON.stringify(clips.map((c) => c.file_name)));
  assert.deepEqual(Object.keys(listed), ['path', 'file_name', 'seconds', 'size_bytes', 'created_at', 'duration', 'thumb', 'url']);
  // The listing knows no nominal length, and dates a clip by its file.
  assert.equal(listed.seconds, 0);
  for (const k of ['path', 'size_bytes', 'duration', 'thumb', 'url']) assert.deepEqual(listed[k], saved[k], k);
  assert.equal(Date.parse(listed.created_at) > 0, true, listed.created_at);

  // Stopping is done when the call answers; starting is not.
  await clearEvents();
  assert.equal(await value('toggle_recording'), null);
  assert.equal((await value('get_status')).running, false);
  await waitFor(async () => (await eventsNamed('status-changed')).length > 0, 30000, 'status-changed');
  assert.equal(await value('request_clip'), null);
  const error = await waitFor(async () => (await eventsNamed('clip-error'))[0], 30000, 'clip-error');
  assert.equal(error.payload, 'La grabación no está activa');
  assert.equal(await value('toggle_recording'), null);
  await waitFor(async () => (await value('get_status')).running, 60000, 'recording again');
});

test('a new save shortcut works at once, the old one no longer, and both survive a restart', { timeout: 200000 }, async () => {
  await recordingWithBuffer();
  // The default shortcut saves a clip, so its silence later means something.
  await clearEvents();
  key('ctrl+alt+c');
  await clipSaved();

  const current = await value('get_settings');
  const stored = await value('save_settings', { new: { ...current, hotkey: 'Control+Alt+KeyS' } });
  assert.deepEqual(stored, { ...current, hotkey: 'Control+Alt+KeyS' });
  assert.equal(readJson(dirs.settings).hotkey, 'Control+Alt+KeyS');

  // X delivers the two presses in order: only the second one may save.
  await clearEvents();
  const before = fs.readdirSync(dirs.clips).length;
  key('ctrl+alt+c');
  key('ctrl+alt+s');
  await clipSaved();
  await sleep(1500);
  assert.equal((await eventsNamed('clip-saving')).length, 1, JSON.stringify(await events()));
  assert.equal(fs.readdirSync(dirs.clips).length, before + 1);

  // The folder picker of this run is cancelled.
  assert.deepEqual(await call('pick_folder'), { ok: true, value: null });

  assert.equal(await session.stopProgram(), 0);
  const picked = path.join(session.dir, 'Vídeos de Ñandú "x" \\ ü');
  await startProgram(picked);
  assert.deepEqual(await value('get_settings'), stored);
  assert.deepEqual(await call('pick_folder', { ignored: 1 }), { ok: true, value: picked });
});

test('autostart entry and the default clips folder', { timeout: 60000 }, async () => {
  const current = await value('get_settings');
  assert.equal((await value('save_settings', { new: { ...current, autostart: true } })).autostart, true);
  const entry = fs.readFileSync(dirs.autostart, 'utf8');
  const exec = entry.split('\n').find((l) => l.startsWith('Exec='));
  assert.equal(exec, `Exec="${fs.realpathSync(exe)}" --minimized`, entry);
  assert.equal((await value('get_settings')).autostart, true);
  assert.equal((await value('save_settings', { new: { ...current, autostart: false } })).autostart, false);
  assert.ok(!fs.existsSync(dirs.autostart));

  // A blank folder stands for Videos/BrivonClips; the file keeps it blank.
  const defaultDir = path.join(dirs.home, 'Videos/BrivonClips');
  const blank = await value('save_settings', { new: { ...current, clips_dir: '' } });
  assert.equal(blank.clips_dir, defaultDir);
  assert.equal(readJson(dirs.settings).clips_dir, '');
  assert.equal((await value('get_settings')).clips_dir, defaultDir);
  const seen = session.launches().length;
  assert.equal(await value('reveal'), null);
  await waitFor(() => session.launches().length > seen, 20000, 'the clips folder opened');
  assert.deepEqual(session.launches().slice(seen), [[defaultDir]]);
  assert.ok(fs.statSync(defaultDir).isDirectory());

  assert.deepEqual(await value('save_settings', { new: current }), current);
  assert.equal(readJson(dirs.settings).clips_dir, dirs.clips);
});

test('open_clip, reveal, open_logs and open_url reach the desktop handlers as sent', { timeout: 60000 }, async () => {
  const clip = (await value('list_clips'))[0].path;
  const hostile = path.join(dirs.clips, "clip $(id) `id` 'x' \"y\"; true.MP4");
  fs.copyFileSync(clip, hostile);
  const others = ['a.mp4.txt', 'b.mkv', 'c'].map((n) => path.join(dirs.clips, n));
  for (const o of others) fs.copyFileSync(clip, o);
  const url = "https://example.com/a?b=$(id)&c='d' e";

  const seen = session.launches().length;
  const opened = async (n) => {
    await waitFor(() => session.launches().length >= seen + n, 20000, `${n} launches`);
    await sleep(500);
    return session.launches().slice(seen);
  };
  for (const o of others) assert.equal(await value('open_clip', { path: o }), null);
  for (const u of ['http://example.com/', 'HTTPS://example.com/', 'https:/x', 'javascript:alert(1)', 'file:///etc/passwd', ''])
    assert.equal(await value('open_url', { url: u }), null);
  assert.equal(await value('open_clip', { path: hostile }), null);
  assert.deepEqual(await opened(1), [[hostile]]);
  assert.equal(await value('open_url', { url }), null);
  assert.deepEqual(await opened(2), [[hostile], [url]]);
  assert.equal(await value('reveal', { path: null }), null);
  assert.deepEqual((await opened(3))[2], [dirs.clips]);
  assert.equal(await value('open_logs'), null);
  assert.deepEqual((await opened(4))[3], [dirs.logs]);

  // A file is shown by the file manager, selected; it need not exist.
  const missing = path.join(dirs.clips, 'sub dir', 'BrivonClip #1.mp4');
  for (const p of [clip, missing]) {
    const before = session.shown().length;
    assert.equal(await value('reveal', { path: p }), null);
    await waitFor(() => session.shown().length > before, 20000, 'ShowItems');
    assert.deepEqual(session.shown()[before].map((u) => fileURLToPath(u)), [p]);
  }
  assert.equal(session.launches().length, seen + 4);
});

test('diagnostics, microphones, monitors and app info', { timeout: 60000 }, async () => {
  const mics = await value('list_mics');
  assert.deepEqual(mics, session.mics.map(([name, isDefault]) => ({ name, default: isDefault })));
  assert.deepEqual(Object.keys(mics[0]), ['name', 'default']);
  const info = await value('app_info');
  assert.equal(info.version, '0.2.8');
  assert.ok(info.ffmpeg.length > 0);
  const monitors = await value('list_monitors');
  assert.equal(monitors.length, 1);

  const status = await waitFor(async () => {
    const st = await value('get_status');
    return st.running && st.encoder ? st : null;
  }, 60000, 'recording');
  const text = await value('copy_diagnostics');
  assert.equal(typeof text, 'string');
  assert.ok(!text.includes(dirs.home), 'no home path');
  assert.ok(!text.includes(USER_NAME), 'no user name');
  const [head, log] = text.split('\n--- Registro (últimas 150 líneas) ---\n');
  assert.notEqual(log, undefined, text);
  const lines = head.split('\n');
  assert.equal(lines.pop(), '', 'every line ends with a line feed');
  assert.ok(lines[0].startsWith('BrivonClips 0.2.8 · ') && lines[0].length > 20, lines[0]);
  assert.ok(lines[1].startsWith(`Grabando: sí · codificador: ${status.encoder} · buffer `), lines[1]);
  assert.match(lines[1], new RegExp(` · buffer \\d+/${status.max_secs} s$`));
  const rest = lines.slice(2).filter((l) => !l.startsWith('Último error del motor: '));
  const m = monitors[0];
  assert.deepEqual(rest.slice(0, 5), [
    'Vídeo: calidad high · 30 fps · cursor true · pantalla 1',
    `Pantallas: 1:${m.name} ${m.width}x${m.height}${m.primary ? ' (principal)' : ''}`,
    'Audio: equipo true · micrófono false (~/Micro de <usuario>) · volumen micro 100 %',
    'Clips: 10 s · guardar en both · borrar tras 0 días',
    'Cuenta BrivonBot: vinculada · SIN conexión · gratis',
  ]);
  assert.equal(rest.length, 6, head);
  assert.match(rest[5], /^Actualizaciones: al día( · error: .+)?$/);
  const logLines = log.split('\n');
  assert.ok(log.length > 0 && logLines.length <= 150, `${logLines.length} log lines`);
  assert.ok(!log.endsWith('\n'));
});

test('service link: pairing without the service, cancel and unlink', { timeout: 60000 }, async () => {
  const linked = await value('get_cloud');
  assert.equal(linked.linked, true);
  assert.equal(linked.channel, 'canal_prueba');
  const prefix = 'No se pudo contactar con BrivonBot: ';
  const link = await call('cloud_link');
  assert.equal(link.ok, false);
  assert.ok(link.error.startsWith(prefix) && link.error.length > prefix.length, link.error);

  await clearEvents();
  assert.equal(await value('cloud_link_cancel'), null);
  const changed = await waitFor(async () => (await eventsNamed('cloud-changed'))[0], 30000, 'cloud-changed');
  assert.deepEqual(changed.payload, await value('get_cloud'));
  assert.equal(changed.payload.user_code, null);
  assert.equal(changed.payload.verify_url, null);
  assert.equal(changed.payload.linked, true);

  await clearEvents();
  assert.equal(await value('cloud_unlink'), null);
  assert.ok(!fs.existsSync(dirs.account));
  const unlinked = await value('get_cloud');
  assert.equal(unlinked.linked, false);
  assert.equal(unlinked.connected, false);
  assert.equal(unlinked.server, `http://127.0.0.1:${servicePort}`);
  await waitFor(async () => (await eventsNamed('cloud-changed')).some((e) => e.payload.linked === false), 30000, 'cloud-changed');
  const again = await call('cloud_link');
  assert.ok(!again.ok && again.error.startsWith(prefix), again.error);
  assert.equal((await value('get_cloud')).linked, false);
});

test('voice model: no download over a present model, delete, failed download', { timeout: 60000 }, async () => {
  const ready = await value('get_voice');
  assert.equal(ready.model_ready, true);
  assert.equal(await value('voice_download_model'), null);
  assert.deepEqual(await value('get_voice'), ready);

  await clearEvents();
  assert.equal(await value('voice_delete_model'), null);
  assert.ok(!fs.existsSync(dirs.model));
  assert.deepEqual(await value('get_voice'), { ...ready, model_ready: false });
  await waitFor(async () => (await eventsNamed('voice-changed')).length > 0, 30000, 'voice-changed');

  await clearEvents();
  assert.equal(await value('voice_download_model'), null);
  const ended = await waitFor(async () => {
    const v = await value('get_voice');
    return !v.downloading && v.error !== null ? v : null;
  }, 30000, 'the download to end');
  assert.equal(ended.model_ready, false);
  assert.equal(typeof ended.error, 'string');
  assert.ok(ended.error.length > 0);
  const changes = (await eventsNamed('voice-changed')).map((e) => e.payload);
  assert.deepEqual(changes[0], { ...ready, model_ready: false, downloading: true, progress: 0, error: null });
  await waitFor(async () => (await eventsNamed('voice-changed')).some((e) => !e.payload.downloading), 30000, 'voice-changed at the end');
  assert.ok(!fs.existsSync(dirs.model));
});

test('updater: a check against an unreachable host and an install with nothing found', { timeout: 60000 }, async () => {
  await clearEvents();
  assert.deepEqual(await call('check_update'), { ok: true, value: null });
  // The program's own scheduled check may run at any time too: wait for a settled status.
  const status = await waitFor(async () => {
    const st = await value('get_update');
    return st.checking ? null : st;
  }, 10000, 'the check to end');
  assert.equal(status.current, '0.2.8');
  assert.equal(status.available, null);
  assert.equal(typeof status.error, 'string');
  assert.ok(status.error.length > 0);
  assert.equal(typeof status.last_check, 'string');
  const settled = async () => {
    const c = await eventsNamed('update-changed');
    return c.length >= 2 && !c.at(-1).payload.checking;
  };
  await waitFor(settled, 30000, 'update-changed');
  const changes = (await eventsNamed('update-changed')).map((e) => e.payload);
  assert.equal(changes[0].checking, true);
  assert.equal(changes[0].error, null);
  // The scheduled check may end between reading the events and reading the status: the last
  // event must come to tell what get_update tells.
  const same = await waitFor(async () => {
    const last = (await eventsNamed('update-changed')).at(-1).payload;
    const now = await value('get_update');
    return !now.checking && JSON.stringify(last) === JSON.stringify(now) ? now : null;
  }, 30000, 'the last update-changed to tell what get_update tells');
  assert.equal(same.available, null);
  assert.deepEqual(await eventsNamed('update-none'), []);

  assert.deepEqual(await call('install_update'), { ok: false, error: 'No hay ninguna actualización disponible' });
  assert.equal((await value('get_update')).error, status.error);
});

test('every command of the table was called', () => {
  assert.deepEqual(COMMANDS.filter((c) => !called.has(c)), []);
});
