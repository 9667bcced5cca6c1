// The page (web/) in Chromium against the real program through its test transport: the
// start-up sequence and its failures, navigation, the message box, the theme following the
// system scheme, the shared helpers, the text tables, the page in English, and outside texts
// (clip file names, device names) shown as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { calledCommands, launchOptions, openPage, sourceDir } from './page_helpers.mjs';
import { Session, waitFor } from './session.mjs';

const exe = process.env.BRIVONCLIPS_EXE;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const STARTUP = ['get_settings', 'app_info', 'get_cloud', 'get_voice', 'get_update', 'list_monitors', 'list_mics',
  'get_status', 'list_clips'];
// Outside texts that would run script if they were written into markup unescaped.
const EVIL_CLIP = '<img src=x onerror=window.__injected=1> «clip» & "yo".mp4';
const EVIL_MIC = '<img src=x onerror=window.__injected=2> Micro & co';

let session, browser, transport;

async function startProgram(env = {}) {
  if (session.program) await session.stopProgram();
  transport = await session.startProgram(exe, ['--minimized'], env);
}

// Waits until the page has made no new command call for `quiet` ms (a poll would make one
// every second).
async function settled(page, quiet = 2500) {
  let seen = -1;
  for (;;) {
    const n = (await calledCommands(page)).length;
    if (n === seen) return calledCommands(page);
    seen = n;
    await sleep(quiet);
  }
}

// The start-up sequence in the recorded calls: its commands in order, each asked only once the
// one before has answered. A status-changed event from the program may make the page read the
// status at any moment, so the sequence's own status read is found after the microphones.
function assertStartup(calls) {
  const index = (cmd, phase, from = 0) => calls.findIndex((c, i) => i >= from && c.cmd === cmd &&
    (phase === 'call' ? c.phase === 'call' : c.phase !== 'call'));
  const steps = STARTUP.filter((cmd) => cmd !== 'get_status');
  const own = calls.filter((c) => c.phase === 'call' && c.cmd !== 'get_status').map((c) => c.cmd);
  assert.deepEqual(own.slice(0, steps.length), steps);
  for (let i = 1; i < steps.length - 1; i++) {
    assert.ok(index(steps[i - 1], 'answer') < index(steps[i], 'call'), `${steps[i]} waited for ${steps[i - 1]}`);
  }
  const status = index('get_status', 'call', index('list_mics', 'answer'));
  assert.ok(status > 0, 'the status is read after the microphones');
  assert.ok(index('get_status', 'answer', status) < index('list_clips', 'call'), 'the clips are asked after the status');
}

const goTo = (page, name) => page.click(`#nav button[data-page="${name}"]`);

before(async () => {
  assert.ok(exe, 'BRIVONCLIPS_EXE names the program');
  session = new Session(sourceDir, { pulse: true, mics: [['Micro de prueba', true], [EVIL_MIC, false]] });
  await session.start();
  const clipsDir = path.join(session.env.HOME, 'Videos', 'BrivonClips');
  fs.mkdirSync(clipsDir, { recursive: true });
  fs.writeFileSync(path.join(clipsDir, EVIL_CLIP), 'not a video');
  await startProgram();
  browser = await chromium.launch(launchOptions());
});

after(async () => {
  if (browser) await browser.close();
  if (session) await session.stop();
});

test('start-up calls its commands one after another, fills the page and then polls every second', { timeout: 120000 }, async () => {
  const page = await openPage(browser, transport);
  assertStartup(await page.evaluate(() => window.__calls.slice()));
  const shown = await page.evaluate(() => ({
    brand: document.getElementById('brand-ver').textContent,
    version: document.getElementById('ab-version').textContent,
    ffmpeg: document.getElementById('ab-ffmpeg').textContent,
    key: document.getElementById('k-save').textContent,
    monitors: [...document.getElementById('monitor-sel').options].map((o) => o.title),
    mics: [...document.getElementById('mic-sel').options].map((o) => o.value),
    title: document.getElementById('mini-title').textContent,
    lang: document.documentElement.lang,
  }));
  assert.equal(shown.brand, 'v0.2.8');
  assert.equal(shown.version, '0.2.8');
  assert.ok(shown.ffmpeg.length > 0);
  assert.equal(shown.key, 'Ctrl + Alt + C');
  assert.equal(shown.monitors.length, 1);
  assert.match(shown.monitors[0], /1280×720/);
  assert.deepEqual(shown.mics, ['', 'Micro de prueba', EVIL_MIC]);
  assert.ok(['Grabando', 'Iniciando…', 'En pausa'].includes(shown.title), shown.title);
  assert.equal(shown.lang, 'es');

  const polls = async () => (await calledCommands(page)).filter((c) => c === 'get_status').length;
  const first = await polls();
  await waitFor(async () => (await polls()) >= first + 2, 20000, 'two more status polls');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a start-up command that fails ends the sequence there; lists that fail are taken as empty', { timeout: 240000 }, async () => {
  const cases = [
    { fail: 'get_settings', upTo: ['get_settings'], version: 'v0.1.0' },
    { fail: 'app_info', upTo: ['get_settings', 'app_info'], version: 'v0.1.0' },
    { fail: 'get_update', upTo: STARTUP.slice(0, 5), version: 'v0.2.8' },
  ];
  // The program's own status-changed events still make the page read the status, as they
  // should; only a poll or a later step of the sequence would be a fault.
  const countEvents = `window.__statusEvents = 0;
    window.global_api_object.event.listen('status-changed', () => { window.__statusEvents++; });`;
  try {
    for (const c of cases) {
      await startProgram({ BRIVON_TEST_FAIL_COMMANDS: c.fail });
      const page = await openPage(browser, transport, { wait: false, init: countEvents });
      await page.waitForFunction((cmd) => window.__calls.some((x) => x.cmd === cmd && x.phase === 'failed'), c.fail);
      const calls = await settled(page);
      const statusReads = calls.filter((cmd) => cmd === 'get_status').length;
      assert.deepEqual(calls.filter((cmd) => cmd !== 'get_status'), c.upTo, c.fail);
      assert.ok(statusReads <= await page.evaluate(() => window.__statusEvents), `${c.fail}: the status was polled`);
      const state = await page.evaluate(() => ({
        ready: document.documentElement.dataset.ready || null,
        version: document.getElementById('brand-ver').textContent,
        saveDisabled: document.getElementById('mini-clip').disabled && document.getElementById('hero-clip').disabled,
        nav: document.querySelector('#nav button[data-page="general"]').textContent,
        hotkeyRow: document.querySelector('[data-i18n="hotkey"]').textContent,
      }));
      assert.deepEqual(state, { ready: null, version: c.version, saveDisabled: true, nav: 'General', hotkeyRow: 'Atajo para guardar' }, c.fail);
      // The handlers attached before the sequence still work.
      await goTo(page, 'about');
      assert.equal(await page.getAttribute('section.page.active', 'data-page'), 'about', c.fail);
      await page.context().close();
    }

    await startProgram({ BRIVON_TEST_FAIL_COMMANDS: 'list_monitors,list_mics' });
    const page = await openPage(browser, transport);
    assertStartup(await page.evaluate(() => window.__calls.slice()));
    const lists = await page.evaluate(() => ({
      mics: [...document.getElementById('mic-sel').options].map((o) => o.value),
      monitors: [...document.getElementById('monitor-sel').options].map((o) => o.textContent),
      monitorLine: document.getElementById('monitor-d').textContent,
    }));
    assert.deepEqual(lists.mics, ['']);
    assert.deepEqual([lists.monitors, lists.monitorLine], [[], 'La pantalla que se graba.']);
    await page.context().close();
  } finally {
    await startProgram();
  }
});

test('navigation shows one page, scrolls back to the top and reloads what that page shows', { timeout: 120000 }, async () => {
  const page = await openPage(browser, transport);
  const count = async (cmd) => (await calledCommands(page)).filter((c) => c === cmd).length;
  const state = () => page.evaluate(() => ({
    shown: [...document.querySelectorAll('section.page')].filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.dataset.page),
    active: [...document.querySelectorAll('#nav button.active')].map((b) => b.dataset.page),
    top: document.querySelector('main').scrollTop,
  }));
  const cases = [
    ['clips', { list_monitors: 1, list_mics: 1, list_clips: 0 }],
    ['library', { list_clips: 1, list_monitors: 0 }],
    ['library', { list_clips: 1 }],
    ['general', { list_clips: 0, list_monitors: 0, list_mics: 0 }],
    ['account', { list_clips: 0 }],
    ['about', { list_clips: 0 }],
    ['home', { list_clips: 1, list_monitors: 0 }],
  ];
  for (const [name, loads] of cases) {
    await page.evaluate(() => { document.querySelector('main').scrollTop = 400; });
    const before = {};
    for (const cmd of Object.keys(loads)) before[cmd] = await count(cmd);
    await goTo(page, name);
    assert.deepEqual(await state(), { shown: [name], active: [name], top: 0 }, name);
    for (const [cmd, more] of Object.entries(loads)) {
      if (more) await waitFor(async () => (await count(cmd)) === before[cmd] + more, 30000, `${name}: ${cmd}`);
    }
    await sleep(300);
    for (const [cmd, more] of Object.entries(loads)) assert.equal(await count(cmd), before[cmd] + more, `${name}: ${cmd}`);
  }
  await page.click('.nav-sep', { force: true });
  assert.deepEqual((await state()).active, ['home']);
  await page.evaluate(() => document.getElementById('see-all').click());
  assert.deepEqual((await state()).shown, ['library']);
  await page.context().close();
});

test('the message box shows plain text, and a second message replaces the first for a full 4000 ms', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport, { clock: true });
  // From here the page's time moves only when the test says so.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const box = () => page.evaluate(() => {
    const el = document.getElementById('toast');
    return { text: el.textContent, className: el.className, hidden: el.hidden, markup: el.children.length };
  });
  await page.evaluate(async () => (await import('/ui.js')).toast('<b>uno</b>'));
  assert.deepEqual(await box(), { text: '<b>uno</b>', className: 'toast', hidden: false, markup: 0 });
  await page.clock.runFor(3000);
  await page.evaluate(async () => (await import('/ui.js')).toast('dos', 'bad'));
  await page.clock.runFor(3000);
  assert.deepEqual(await box(), { text: 'dos', className: 'toast bad', hidden: false, markup: 0 });
  await page.clock.runFor(990);
  assert.equal((await box()).hidden, false);
  await page.clock.runFor(20);
  assert.equal((await box()).hidden, true);
  await page.evaluate(async () => (await import('/ui.js')).toast('tres', 'good'));
  assert.deepEqual(await box(), { text: 'tres', className: 'toast good', hidden: false, markup: 0 });
  await page.context().close();
});

test('formatters, texts by key and escaping', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport);
  const r = await page.evaluate(async () => {
    const m = { ...(await import('/format.js')), ...(await import('/lang.js')), ...(await import('/ui.js')) };
    return {
      dur: [0, 30, 59.5, 3600, 3725, 59.4].map(m.fmtDur),
      size: [1048576, 1048577, 511, 512, 0, 5 * 1048576 + 52429].map(m.fmtSize),
      time: m.fmtTime('2024-05-04T18:22:05Z'),
      badTime: m.fmtTime('ayer'),
      missing: m.t('no.such.key'),
      filled: m.t('saved', { name: 'a.mp4', secs: 0, size: '1 KB' }),
      empty: m.t('voice.model.dl'),
      zero: m.t('voice.model.dl', { p: 0 }),
      percent: m.t('upd.downloading', { v: '0.3.0' }),
      esc: m.esc(`<a href="x">'&'</a>`),
      escNumber: m.esc(5),
    };
  });
  assert.deepEqual(r.dur, ['0:00', '0:30', '1:00', '1:00:00', '1:02:05', '0:59']);
  assert.deepEqual(r.size, ['1024 KB', '1.0 MB', '0 KB', '1 KB', '0 KB', '5.1 MB']);
  // In UTC (the page's time zone here): day, abbreviated month, hour, minute and second.
  assert.match(r.time, /^4 may,? 18:22:05$/);
  assert.equal(r.badTime, '');
  assert.equal(r.missing, 'no.such.key');
  assert.equal(r.filled, 'Clip guardado: a.mp4 (0 s · 1 KB)');
  assert.equal(r.empty, 'Descargando… %');
  assert.equal(r.zero, 'Descargando… 0%');
  assert.equal(r.percent, 'Descargando la versión 0.3.0… %');
  assert.equal(r.esc, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(r.escNumber, '5');
  await page.context().close();
});

test('the text tables: the same 177 keys and placeholders in both languages, the document holding the Spanish ones', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport, { wait: false });
  const documentText = fs.readFileSync(path.join(sourceDir, 'web/index.html'), 'utf8');
  const r = await page.evaluate(async (inDocument) => {
    const { I18N } = await import('/i18n.js');
    const doc = new DOMParser().parseFromString(inDocument, 'text/html');
    return {
      es: I18N.es,
      en: I18N.en,
      inline: [...doc.querySelectorAll('[data-i18n]')].map((el) => ({
        key: el.dataset.i18n, text: el.textContent, tag: el.tagName, feature: !!el.closest('.feature'),
      })),
    };
  }, documentText);
  const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();
  assert.equal(Object.keys(r.es).length, 177);
  assert.deepEqual(Object.keys(r.en).sort(), Object.keys(r.es).sort());
  for (const key of Object.keys(r.es)) {
    assert.match(key, /^[a-z0-9]+(\.[a-z0-9]+)*$/, key);
    assert.deepEqual(placeholders(r.en[key]), placeholders(r.es[key]), key);
    for (const lang of ['es', 'en']) assert.ok(r[lang][key].trim().length > 0, `${lang} ${key} has a text`);
  }
  for (const el of r.inline) {
    assert.ok(Object.hasOwn(r.es, el.key), `the document's key ${el.key} is in the table`);
    // Explanation lines and the feature cards get their text only from the table.
    const expected = el.tag === 'SMALL' || el.feature ? '' : r.es[el.key];
    assert.equal(el.text, expected, el.key);
  }
  await page.context().close();
});

test('long shortcuts in the sidebar card wrap inside it instead of being cut', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport);
  const boxes = await page.evaluate(() => {
    document.getElementById('mk-save').textContent = 'Ctrl + Alt + Shift + Super + F12';
    document.getElementById('mk-pause').textContent = 'Ctrl + Alt + Shift + Super + MediaTrackPrevious';
    const card = document.getElementById('mini').getBoundingClientRect();
    return [...document.querySelectorAll('.mini-keys kbd, .mini-keys [data-i18n]')].map((el) => {
      const r = el.getBoundingClientRect();
      return { text: el.textContent, inside: r.left >= card.left && r.right <= card.right };
    });
  });
  assert.deepEqual(boxes.filter((b) => !b.inside), []);
  assert.equal(boxes.length, 4);
  await page.context().close();
});

test('the theme follows the system scheme while the page is open; reduced motion stops every animation', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport, { colorScheme: 'dark' });
  const look = () => page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    logo: document.getElementById('logo').getAttribute('src'),
    side: getComputedStyle(document.querySelector('.side')).backgroundColor,
    accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
  }));
  const dark = { theme: 'dark', logo: 'img/logo-white.png', side: 'rgb(18, 20, 18)', accent: '#53fc18' };
  const light = { theme: 'light', logo: 'img/logo-black.png', side: 'rgb(236, 238, 234)', accent: '#2bb300' };
  assert.deepEqual(await look(), dark);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.deepEqual(await look(), light);
  assert.equal((await calledCommands(page)).filter((c) => c === 'save_settings').length, 0);

  // A chosen theme wins over the system's.
  await goTo(page, 'general');
  await page.selectOption('#theme', 'dark');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.deepEqual(await look(), dark);
  await page.selectOption('#theme', 'system');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');

  const animation = () => page.evaluate(() => getComputedStyle(document.querySelector('section.page.active')).animationName);
  assert.equal(await animation(), 'enter');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await animation(), 'none');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.fill')).transitionDuration), '0s');
  await page.context().close();
});

test('in English no page shows a Spanish text, a raw key or an empty text where one belongs', { timeout: 120000 }, async () => {
  const page = await openPage(browser, transport);
  await goTo(page, 'general');
  await page.selectOption('#lang', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  const problems = await page.evaluate(async () => {
    const { I18N } = await import('/i18n.js');
    const spanishOnly = new Set(Object.keys(I18N.es).map((k) => I18N.es[k].trim()).filter((text, i, all) =>
      !Object.values(I18N.en).some((e) => e.trim() === text)));
    const keys = new Set(Object.keys(I18N.es));
    const out = [];
    for (const el of document.querySelectorAll('[data-i18n]')) {
      if (el.textContent !== I18N.en[el.dataset.i18n]) out.push(`${el.dataset.i18n}: "${el.textContent}"`);
    }
    // Every text node and tooltip of every page, shown or not.
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      if (spanishOnly.has(text) || keys.has(text)) out.push(`text "${text}" in ${n.parentElement.id || n.parentElement.className}`);
    }
    for (const el of document.querySelectorAll('[title]')) {
      if (spanishOnly.has(el.title) || keys.has(el.title)) out.push(`title "${el.title}"`);
    }
    for (const id of ['mini-title', 'hero-title', 'hero-sub', 'hero-last', 'hero-toggle-tx', 't-encoder', 't-video',
      't-audio', 't-clips', 'duration-d', 'storage-d', 'mic-d', 'voice-d', 'voice-model-d', 'voice-model-btn',
      'voice-hotkey', 'voice-last', 'ab-update', 'ab-encoder', 'hotkey', 'pause-hotkey']) {
      if (document.getElementById(id).textContent.trim() === '') out.push(`#${id} is empty`);
    }
    return out;
  });
  assert.deepEqual(problems, []);
  assert.equal(await page.textContent('#mini-clip'), 'Save clip');
  await page.selectOption('#lang', 'es');
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  await page.context().close();
});

test('clip file names and device names from outside are shown as text', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport);
  await goTo(page, 'library');
  await page.waitForFunction((name) => [...document.querySelectorAll('#clips .clip .path')].some((b) => b.title === name), EVIL_CLIP);
  await goTo(page, 'clips');
  await page.waitForFunction(() => document.getElementById('mic-sel').options.length === 3);
  const r = await page.evaluate(() => ({
    injected: window.__injected ?? null,
    images: document.querySelectorAll('main img:not(.themed-logo), #clips img').length,
    mic: document.getElementById('mic-sel').options[2].title,
  }));
  assert.deepEqual(r, { injected: null, images: 0, mic: EVIL_MIC });
  await page.context().close();
});
