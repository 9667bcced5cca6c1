// The home and library views in Chromium against the real program (real FFmpeg recording the
// private X screen): the status through a recording, a pause and an engine that cannot start;
// a clip saved by the program and its card (picture, open, show in folder, copy link); the
// library with 0, 1, 10 and 40 clips; and the save buttons and messages through the clip-save
// events that only an upload or a chat request would bring (sent through the test transport).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

import { calledCommands, emitEvent, launchOptions, openPage, ORIGIN, sourceDir, unnamedControls } from './page_helpers.mjs';
import { Session, waitFor } from './session.mjs';

const exe = process.env.BRIVONCLIPS_EXE;
const traceDir = process.env.TRACE_DIR || null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const LINKED = 'BrivonClip_2024-01-01_09-00-00.mp4';
const LINK = 'https://brivonbot.com/c/enlace-1';
let session, browser, transport, clipsDir, sample;

async function startProgram(env = {}) {
  if (session.program) await session.stopProgram();
  transport = await session.startProgram(exe, ['--minimized'], env);
}

// `n` copies of a real two-second clip, one minute apart, the newest last.
function fillClips(n) {
  fs.rmSync(clipsDir, { recursive: true, force: true });
  fs.mkdirSync(clipsDir, { recursive: true });
  const names = [];
  for (let i = 0; i < n; i++) {
    const name = `BrivonClip_2024-05-01_10-${String(Math.floor(i / 60)).padStart(2, '0')}-${String(i % 60).padStart(2, '0')}.mp4`;
    const file = path.join(clipsDir, name);
    fs.copyFileSync(sample, file);
    const when = new Date(Date.UTC(2024, 4, 1, 10, 0, 0) + i * 60000);
    fs.utimesSync(file, when, when);
    names.push(name);
  }
  return names.reverse();
}

const view = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const label = (id) => $(id).querySelector('[data-i18n]').textContent;
  return {
    miniTitle: $('mini-title').textContent,
    heroTitle: $('hero-title').textContent,
    on: [$('mini').classList.contains('on'), $('hero').classList.contains('on')],
    miniTime: $('mini-time').textContent,
    sub: $('hero-sub').textContent,
    buf: $('hero-buf').textContent,
    fills: [$('mini-fill').style.width, $('hero-fill').style.width],
    saveDisabled: [$('hero-clip').disabled, $('mini-clip').disabled],
    saveLabels: [label('hero-clip'), label('mini-clip')],
    toggleIcons: [$('hero-toggle-ic').dataset.ic, $('mini-toggle-ic').dataset.ic],
    toggleText: $('hero-toggle-tx').textContent,
    toggleTips: [$('hero-toggle').title, $('mini-toggle').title],
    toggleName: $('mini-toggle').getAttribute('aria-label'),
    toggleDisabled: [$('hero-toggle').disabled, $('mini-toggle').disabled],
    pill: [$('hero-cloud').textContent, $('hero-cloud').classList.contains('off')],
    encoder: $('t-encoder').textContent,
    error: $('error').hidden ? null : $('error').textContent,
  };
});
const toastBox = (page) => page.evaluate(() => {
  const box = document.getElementById('toast');
  return { text: box.textContent, className: box.className, hidden: box.hidden };
});
const goTo = (page, name) => page.click(`#nav button[data-page="${name}"]`);

before(async () => {
  assert.ok(exe, 'BRIVONCLIPS_EXE names the program');
  session = new Session(sourceDir, { pulse: true, opener: true, fileManager: true, env: { TZ: 'UTC' } });
  await session.start();
  clipsDir = path.join(session.env.HOME, 'Videos', 'BrivonClips');
  sample = path.join(session.dir, 'sample.mp4');
  const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=30', '-t', '2',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', sample]);
  assert.equal(made.status, 0, String(made.stderr));
  // A clip uploaded earlier: its link comes from the uploads index.
  const config = path.join(session.env.XDG_CONFIG_HOME, 'com.brivonbot.clips');
  fs.mkdirSync(config, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(config, 'uploads.json'), JSON.stringify({ [LINKED]: LINK }), { mode: 0o600 });
  fillClips(0);
  fs.copyFileSync(sample, path.join(clipsDir, LINKED));
  await startProgram();
  // The copy button needs a secure page for the clipboard, as the program's own origin is.
  const options = launchOptions();
  browser = await chromium.launch({ ...options, args: [...options.args, '--unsafely-treat-insecure-origin-as-secure=http://brivon.test'] });
});

after(async () => {
  if (browser) await browser.close();
  if (session) await session.stop();
});

test('home and sidebar follow a recording, a pause and an engine that cannot start', { timeout: 240000 }, async () => {
  const page = await openPage(browser, transport);
  await page.waitForFunction(() => document.getElementById('mini-title').textContent === 'Grabando', null, { timeout: 90000 });
  await page.waitForFunction(() => parseFloat(document.getElementById('hero-fill').style.width) > 0, null, { timeout: 30000 });
  let v = await view(page);
  assert.deepEqual([v.miniTitle, v.heroTitle, v.on], ['Grabando', 'Grabando', [true, true]]);
  assert.match(v.miniTime, /^\d:\d\d$/);
  assert.match(v.sub, /^Grabando desde hace \d+:\d\d$/);
  assert.match(v.buf, /^\d:\d\d \/ 0:30$/);
  assert.deepEqual(v.saveDisabled, [false, false]);
  assert.deepEqual(v.toggleIcons, ['pause', 'pause']);
  assert.equal(v.toggleText, 'Pausar grabación');
  assert.deepEqual(v.toggleTips, Array(2).fill('Deja de grabar la pantalla. Lo grabado hasta ahora se borra.'));
  assert.equal(v.toggleName, 'Pausar grabación');
  assert.deepEqual(v.pill, ['!clip activo', false]);
  assert.notEqual(v.encoder, '—');
  assert.equal(v.error, null);

  await page.click('#hero-toggle');
  await page.waitForFunction(() => document.getElementById('mini-title').textContent === 'En pausa', null, { timeout: 30000 });
  v = await view(page);
  assert.deepEqual(v.on, [false, false]);
  assert.equal(v.miniTime, '');
  assert.equal(v.sub, 'No se está guardando nada de la pantalla.');
  assert.equal(v.buf, '0:00 / 0:30');
  assert.deepEqual(v.fills, ['0px', '0px']);
  assert.deepEqual(v.saveDisabled, [true, true]);
  assert.deepEqual(v.toggleIcons, ['playf', 'playf']);
  assert.equal(v.toggleText, 'Reanudar grabación');
  assert.equal(v.toggleName, 'Reanudar grabación');
  assert.deepEqual(v.pill, ['!clip en pausa', true]);
  assert.equal(v.error, null);
  assert.equal(await page.getAttribute('#mini-toggle-ic', 'data-painted'), 'playf');

  await page.click('#mini-toggle');
  await page.waitForFunction(() => document.getElementById('mini-title').textContent === 'Grabando', null, { timeout: 90000 });
  assert.deepEqual((await view(page)).saveDisabled, [false, false]);
  assert.deepEqual(page.errors, []);
  await page.context().close();

  // An FFmpeg that cannot run: the engine's error is the home card's line and the error line.
  try {
    await startProgram({ BRIVON_FFMPEG: path.join(session.dir, 'no-ffmpeg') });
    const broken = await openPage(browser, transport);
    await broken.waitForFunction(() => !document.getElementById('error').hidden, null, { timeout: 90000 });
    v = await view(broken);
    assert.equal(v.miniTitle, 'En pausa');
    assert.ok(v.error.length > 0);
    assert.equal(v.sub, v.error);
    assert.deepEqual(v.saveDisabled, [true, true]);
    assert.equal(v.encoder, '—');
    await broken.context().close();
  } finally {
    await startProgram();
  }
});

test('the status drawn from a status record: running, paused with an error, starting, a full buffer, a save under way', { timeout: 60000 }, async () => {
  // Once window.__status is set, every status read answers it, whatever the engine is doing.
  const page = await openPage(browser, transport, { init: `(() => {
    const core = window.webkit.messageHandlers.core;
    const post = core.postMessage;
    core.postMessage = (message) => (JSON.parse(message).cmd === 'get_status' && window.__status
      ? Promise.resolve('o' + JSON.stringify(window.__status)) : post(message));
  })();` });
  const base = { running: true, starting: false, encoder: 'x264', recording_secs: 754, buffered_secs: 15, max_secs: 30, last_error: null };
  const cases = [
    ['15 of 30 seconds', {}, { title: 'Grabando', on: [true, true], miniTime: '0:15', buf: '0:15 / 0:30', fills: ['50%', '50%'],
      sub: 'Grabando desde hace 12:34', saveDisabled: [false, false], toggleDisabled: [false, false], error: null, encoder: 'x264' }],
    ['paused with an error', { running: false, recording_secs: 0, buffered_secs: 0, encoder: null, last_error: 'sin FFmpeg' },
      { title: 'En pausa', on: [false, false], miniTime: '', buf: '0:00 / 0:30', fills: ['0px', '0px'], sub: 'sin FFmpeg',
        saveDisabled: [true, true], toggleDisabled: [false, false], error: 'sin FFmpeg', encoder: '—' }],
    ['starting while running', { starting: true }, { title: 'Iniciando…', on: [true, true], miniTime: '0:15', buf: '0:15 / 0:30',
      fills: ['50%', '50%'], sub: 'Grabando desde hace 12:34', saveDisabled: [false, false], toggleDisabled: [true, true], error: null,
      encoder: 'x264' }],
    ['more buffered than the longest clip', { buffered_secs: 45 }, { title: 'Grabando', on: [true, true], miniTime: '0:45',
      buf: '0:45 / 0:30', fills: ['100%', '100%'], sub: 'Grabando desde hace 12:34', saveDisabled: [false, false],
      toggleDisabled: [false, false], error: null, encoder: 'x264' }],
  ];
  for (const [name, change, expected] of cases) {
    await page.evaluate(async (record) => {
      window.__status = record;
      await (await import('/views/status.js')).refresh();
    }, { ...base, ...change });
    const v = await view(page);
    const shown = { title: v.miniTitle, on: v.on, miniTime: v.miniTime, buf: v.buf, fills: v.fills, sub: v.sub,
      saveDisabled: v.saveDisabled, toggleDisabled: v.toggleDisabled, error: v.error, encoder: v.encoder };
    assert.deepEqual(shown, expected, name);
  }
  // A status that arrives during a save leaves the save buttons as the save set them.
  await emitEvent(page, transport, 'clip-saving', 30);
  // waitForFunction takes a promise for a truthy answer: asked from here, the page's answer is awaited.
  await waitFor(() => page.evaluate(async () => (await import('/state.js')).saving), 30000, 'the page saving');
  await page.evaluate(async (record) => {
    window.__status = record;
    await (await import('/views/status.js')).refresh();
  }, base);
  assert.deepEqual((await view(page)).saveDisabled, [true, true]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a clip saved by the program: saving, then its message and its card, which plays, shows its folder and copies its link', { timeout: 240000 }, async () => {
  const page = await openPage(browser, transport);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await page.waitForFunction(() => !document.getElementById('hero-clip').disabled, null, { timeout: 90000 });
  await page.evaluate(() => {
    window.__labels = [];
    const label = document.querySelector('#hero-clip [data-i18n]');
    new MutationObserver(() => window.__labels.push([label.textContent, document.getElementById('hero-clip').disabled]))
      .observe(label, { childList: true, characterData: true, subtree: true });
  });
  // A few seconds in the buffer for the clip: waited for on the recording, not on the clock.
  await waitFor(async () => (await page.evaluate(() => window.global_api_object.core.invoke('get_status', {}))).buffered_secs >= 4,
    90000, 'four seconds in the buffer');
  await page.click('#hero-clip');
  await page.waitForFunction(() => /^Clip guardado: BrivonClip_.*\.mp4 \(\d+ s · .+\)$/.test(document.getElementById('toast').textContent),
    null, { timeout: 60000 });
  assert.equal((await toastBox(page)).className, 'toast good');
  const labels = await page.evaluate(() => window.__labels);
  assert.deepEqual(labels[0], ['Guardando…', true]);
  assert.deepEqual(labels.at(-1), ['Guardar clip', false]);

  // The new clip heads the list with its picture and the new badge, on home and in the library.
  await page.waitForFunction(() => document.querySelectorAll('#hero-last .clip').length === 1
    && document.querySelector('#hero-last .badge.new'), null, { timeout: 60000 });
  await goTo(page, 'library');
  await page.waitForFunction(() => document.querySelectorAll('#clips .clip').length === 2);
  const cards = await page.$$eval('#clips .clip', (all) => all.map((c) => ({
    path: c.dataset.path,
    picture: c.querySelector('.thumb').style.backgroundImage.slice(0, 28),
    isNew: !!c.querySelector('.badge.new'),
    duration: c.querySelector('.badge:not(.new)')?.textContent ?? null,
    copy: !!c.querySelector('.copy'),
    name: c.querySelector('.clip-info .path').title,
  })));
  assert.match(cards[0].name, /^BrivonClip_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4$/);
  assert.deepEqual(cards.map((c) => [c.picture, c.isNew, c.copy]),
    [['url("data:image/jpeg;base64,', true, false], ['url("data:image/jpeg;base64,', false, true]]);
  assert.equal(cards[1].name, LINKED);
  assert.equal(cards[1].duration, '0:02');

  // Every button of the cards has a name, in both languages.
  for (const [language, names] of [['en', ['Play', 'Copy link', 'Show in folder']], ['es', ['Reproducir', 'Copiar enlace', 'Mostrar en carpeta']]]) {
    if (await page.inputValue('#lang') !== language) {
      await page.evaluate((l) => {
        const select = document.getElementById('lang');
        select.value = l;
        select.dispatchEvent(new Event('change'));
      }, language);
      await page.waitForFunction((l) => document.documentElement.lang === l, language);
    }
    for (const name of ['library', 'home']) {
      await goTo(page, name);
      assert.deepEqual(await unnamedControls(page.locator('body')), [], `${language} ${name}`);
    }
    await goTo(page, 'library');
    assert.deepEqual(await page.$$eval('#clips .clip:nth-child(2) button', (b) => b.map((x) => x.title)), names);
  }
  await page.click('#clips .clip:first-child .thumb');
  await waitFor(() => session.launches().some((l) => l.includes(cards[0].path)), 20000, 'the clip opened');
  await page.click('#clips .clip:first-child .show');
  await waitFor(() => session.shown().some((uris) => JSON.stringify(uris).includes(pathToFileURL(cards[0].path).href)),
    20000, 'the clip shown in its folder');
  const opened = session.launches().length;
  await page.click('#open-folder');
  await waitFor(() => session.launches().length > opened || session.shown().length > 1, 20000, 'the clips folder opened');

  await page.click('#clips .clip:nth-child(2) .copy');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Enlace copiado');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LINK);
  // A clipboard that refuses: the link itself is shown, as a neutral message.
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('no')); });
  await page.click('#clips .clip:nth-child(2) .copy');
  await page.waitForFunction((link) => document.getElementById('toast').textContent === link, LINK);
  assert.equal((await toastBox(page)).className, 'toast');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the library and the home page with 0, 1, 10 and 40 clips: the 30 newest, with pictures', { timeout: 300000 }, async () => {
  const page = await openPage(browser, transport);
  for (const n of [0, 1, 10, 40]) {
    const names = fillClips(n);
    const shown = Math.min(n, 30);
    await goTo(page, 'home');
    await goTo(page, 'library');
    await page.waitForFunction((count) => document.querySelectorAll('#clips .clip').length === count
      && [...document.querySelectorAll('#clips .thumb')].every((t) => t.style.backgroundImage.startsWith('url("data:image/jpeg')),
    shown, { timeout: 120000 });
    const r = await page.evaluate(() => ({
      names: [...document.querySelectorAll('#clips .clip .path')].map((b) => b.title),
      empty: document.querySelector('#clips .empty-grid')?.textContent ?? null,
      tile: document.getElementById('t-clips').textContent,
      latest: [...document.querySelectorAll('#hero-last .clip .path')].map((b) => b.title),
      nolast: document.querySelector('#hero-last .empty-last')?.textContent ?? null,
      label: document.querySelector('#hero-last .label').textContent,
      recent: [...document.querySelectorAll('#recent .clip .path')].map((b) => b.title),
      recentHidden: document.getElementById('recent-wrap').hidden,
      small: document.querySelector('#clips .clip-info small')?.textContent ?? null,
    }));
    assert.deepEqual(r.names, names.slice(0, 30), `${n} clips`);
    assert.equal(r.tile, n >= 30 ? '30+' : String(n));
    assert.deepEqual(r.latest, names.slice(0, 1));
    assert.equal(r.label, 'Último clip');
    assert.deepEqual(r.recent, names.slice(1, 9));
    assert.equal(r.recentHidden, n <= 1);
    if (n === 0) {
      assert.equal(r.empty, 'Todavía no hay clipsPulsa Ctrl + Alt + C o «Guardar clip» y aparecerán aquí.');
      assert.equal(r.nolast, 'Aquí aparecerá tu último clip. Pulsa Ctrl + Alt + C durante una partida.');
    } else {
      assert.equal(r.empty, null);
      assert.match(r.small, /^0:02 · \d+ KB$/);
    }
  }

  // Switching to the library with the full list, measured in Chromium's trace: from the click
  // to the first frame painted with the library, and to the frame painted after the list's
  // answer; once with the new-clip badge moved since the page last drew (all cards are built
  // again), once with nothing changed (they stay).
  if (traceDir) fs.mkdirSync(traceDir, { recursive: true });
  const switchToLibrary = async (label, badge) => {
    await goTo(page, 'home');
    await page.waitForFunction(() => document.querySelectorAll('#recent .clip').length === 8);
    await sleep(500);
    if (badge) await page.evaluate(async () => { const m = await import('/state.js'); m.set.lastSavedPath(m.clips[3].path); });
    const traceFile = traceDir ? path.join(traceDir, `library-${label.replaceAll(' ', '-')}.json`) : undefined;
    await browser.startTracing(page, { path: traceFile, categories: ['devtools.timeline', 'blink.user_timing'] });
    const answered = await page.evaluate(() => new Promise((resolve) => {
      const answers = () => window.__calls.filter((c) => c.cmd === 'list_clips' && c.phase === 'done');
      const before = answers().length;
      const start = performance.now();
      performance.mark('library-click');
      document.querySelector('#nav button[data-page="library"]').click();
      const painted = () => requestAnimationFrame(() => setTimeout(() => {
        performance.mark('library-painted');
        resolve(answers().at(-1).at - start);
      }));
      const wait = () => (answers().length > before ? setTimeout(painted) : setTimeout(wait, 2));
      wait();
    }));
    const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
    const click = events.find((e) => e.name === 'library-click');
    const end = events.find((e) => e.name === 'library-painted');
    const paints = events.filter((e) => e.name === 'Paint' && e.ph === 'X' && e.tid === click.tid && e.ts > click.ts && e.ts < end.ts);
    const ms = (e) => ((e.ts + e.dur - click.ts) / 1000).toFixed(1);
    console.log(`library, ${label}: click to first frame painted ${ms(paints[0])} ms; list_clips answered at `
      + `${answered.toFixed(1)} ms, frame painted after it at ${ms(paints.at(-1))} ms${traceFile ? ` (trace ${traceFile})` : ''}`);
  };
  await switchToLibrary('cards built again', true);
  assert.equal(await page.locator('#clips .clip:nth-child(4) .badge.new').count(), 1);
  await switchToLibrary('cards kept', false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('save buttons and messages through uploads, chat clips, failed uploads and the plan note', { timeout: 180000 }, async () => {
  const page = await openPage(browser, transport);
  await page.waitForFunction(() => !document.getElementById('hero-clip').disabled, null, { timeout: 90000 });
  const emit = (event, payload) => emitEvent(page, transport, event, payload);
  const entry = (extra) => ({ path: `/v/${extra.file_name}`, seconds: 30, size_bytes: 524288, created_at: '2024-05-04T18:22:05Z',
    duration: null, thumb: null, url: null, ...extra });
  // Waits until the page has taken the clip-saved of this path.
  const savedTaken = (p) => waitFor(() => page.evaluate(async (x) => (await import('/state.js')).lastSavedPath === x, p),
    30000, `the page taking ${p}`);

  await emit('clip-saving', 30);
  await page.waitForFunction(() => document.querySelector('#hero-clip [data-i18n]').textContent === 'Guardando…');
  // The poll goes on during the save and must not enable the buttons.
  const polls = (await calledCommands(page)).filter((c) => c === 'get_status').length;
  await waitFor(async () => (await calledCommands(page)).filter((c) => c === 'get_status').length >= polls + 2, 20000, 'two polls');
  let v = await view(page);
  assert.deepEqual([v.saveDisabled, v.saveLabels], [[true, true], ['Guardando…', 'Guardando…']]);
  await emit('clip-uploading', null);
  await page.waitForFunction(() => document.querySelector('#mini-clip [data-i18n]').textContent === 'Subiendo…');
  assert.deepEqual((await view(page)).saveDisabled, [true, true]);
  await emit('clip-saved', entry({ file_name: 'a.mp4', duration: 12.5, url: 'https://brivonbot.com/c/a' }));
  await savedTaken('/v/a.mp4');
  assert.deepEqual(await toastBox(page), { text: 'Clip guardado y subido a BrivonBot (13 s)', className: 'toast good', hidden: false });
  v = await view(page);
  assert.deepEqual([v.saveDisabled, v.saveLabels], [[false, false], ['Guardar clip', 'Guardar clip']]);

  // Each case: the events of one save, and the message left on screen once its last event is taken.
  const UPLOAD_FAILED = 'Guardado en el PC, pero no se pudo subir: sin conexión con BrivonBot';
  const CHAT_FAILED = 'No se pudo subir el clip de ana: too_long';
  const cases = [
    ['own clip, upload failed', [['clip-saving', 30], ['clip-uploading', null], ['clip-error', UPLOAD_FAILED],
      ['clip-saved', entry({ file_name: 'b.mp4' })]], `No se pudo guardar el clip: ${UPLOAD_FAILED}`, 'bad'],
    ['chat clip uploaded', [['clip-saving', 30],
      ['clip-saved', entry({ file_name: 'c.mp4', by: 'ana', platform: 'kick', url: 'https://brivonbot.com/c/c' })]],
    'Clip de ana en Kick (30 s) subido a BrivonBot', 'good'],
    ['chat clip from a platform without a display name', [['clip-saving', 30],
      ['clip-saved', entry({ file_name: 'd.mp4', by: 'ana', platform: 'trovo', url: 'https://brivonbot.com/c/d', duration: 29.4 })]],
    'Clip de ana en trovo (29 s) subido a BrivonBot', 'good'],
    ['chat clip, upload failed', [['clip-saving', 30], ['clip-error', CHAT_FAILED],
      ['clip-saved', entry({ file_name: 'e.mp4', by: 'ana', platform: 'twitch' })]], `No se pudo guardar el clip: ${CHAT_FAILED}`, 'bad'],
    ['chat clip without a link', [['clip-saving', 30], ['clip-saved', entry({ file_name: 'f.mp4', by: 'ana', platform: 'youtube' })]],
      'Clip guardado: f.mp4 (30 s · 512 KB)', 'good'],
    ['own clip kept on the computer', [['clip-saving', 30], ['clip-saved', entry({ file_name: 'g.mp4', duration: 0 })]],
      'Clip guardado: g.mp4 (30 s · 512 KB)', 'good'],
    // A cut shorter than asked (a young buffer) says how much was asked, as the notification does.
    ['own clip shorter than asked', [['clip-saving', 30], ['clip-saved', entry({ file_name: 'i.mp4', seconds: 12, duration: 12.4 })]],
      'Clip guardado: i.mp4 (12 s · 512 KB) (de 30 s pedidos)', 'good'],
    ['chat clip shorter than asked', [['clip-saving', 30], ['clip-saved', entry({ file_name: 'j.mp4', seconds: 28, by: 'ana',
      platform: 'kick', url: 'https://brivonbot.com/c/j' })]], 'Clip de ana en Kick (28 s) subido a BrivonBot (de 30 s pedidos)', 'good'],
    // A second short of the cut is a segment's rounding; asking past the longest clip gets the longest.
    ['own clip a second short', [['clip-saving', 30], ['clip-saved', entry({ file_name: 'k.mp4', seconds: 29 })]],
      'Clip guardado: k.mp4 (29 s · 512 KB)', 'good'],
    ['chat clip asking past the longest clip', [['clip-saving', 600], ['clip-saved', entry({ file_name: 'l.mp4', by: 'ana',
      platform: 'kick', url: 'https://brivonbot.com/c/l' })]], 'Clip de ana en Kick (30 s) subido a BrivonBot', 'good'],
  ];
  for (const [name, events, text, kind] of cases) {
    for (const [event, payload] of events) await emit(event, payload);
    await savedTaken(events.at(-1)[1].path);
    await page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
    // Anything the page would still show for this save has arrived with the events above.
    await sleep(300);
    assert.deepEqual(await toastBox(page), { text, className: `toast ${kind}`, hidden: false }, name);
    v = await view(page);
    assert.deepEqual([v.saveDisabled, v.saveLabels], [[false, false], ['Guardar clip', 'Guardar clip']], name);
  }

  // A cut that fails: the error, and the buttons back.
  await emit('clip-saving', 30);
  await emit('clip-error', 'La grabación no está activa');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'No se pudo guardar el clip: La grabación no está activa');
  await page.waitForFunction(() => !document.getElementById('hero-clip').disabled);
  assert.deepEqual(page.errors, []);
  await page.context().close();

  // The plan note waits until the saved message has had its 4000 ms.
  const timed = await openPage(browser, transport, { clock: true });
  await timed.clock.pauseAt((await timed.evaluate(() => Date.now())) + 1000);
  // Heard after the page's own listener, which was there first.
  await timed.evaluate(() => { window.global_api_object.event.listen('clip-note-plan', () => { window.__noteHeard = true; }); });
  await emitEvent(timed, transport, 'clip-saved', entry({ file_name: 'h.mp4' }));
  await emitEvent(timed, transport, 'clip-note-plan', '30');
  await timed.waitForFunction(() => document.getElementById('toast').textContent === 'Clip guardado: h.mp4 (30 s · 512 KB)');
  await waitFor(() => timed.evaluate(async () => (await import('/state.js')).lastSavedPath === '/v/h.mp4'), 30000, 'the page taking h.mp4');
  await timed.waitForFunction(() => window.__noteHeard === true);
  await timed.clock.runFor(4100);
  assert.equal((await toastBox(timed)).hidden, true);
  await timed.clock.runFor(200);
  assert.deepEqual(await toastBox(timed),
    { text: 'Guardado en el PC. Tu plan solo sube a BrivonBot clips de hasta 30 s.', className: 'toast', hidden: false });
  await timed.context().close();
});
