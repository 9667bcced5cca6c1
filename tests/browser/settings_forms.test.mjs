// The Recording and General pages in Chromium against the real program: every control saves
// its setting at once, takes effect and is kept across a restart; shortcuts captured from the
// keyboard (one capture at a time, Escape, refusals); saves one after another; the monitor,
// microphone and folder choices; the disk estimate; and keyboard and screen-reader basics of
// the home, library and settings pages in both languages.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { calledCommands, emitEvent, launchOptions, openPage, sourceDir, unnamedControls } from './page_helpers.mjs';
import { Session, waitFor } from './session.mjs';

const exe = process.env.BRIVONCLIPS_EXE;
const BLOCKS_KEY = 'Ese atajo bloquearía una tecla común en todo el escritorio. Usa dos modificadores (Ctrl+Alt+…, Ctrl+Shift+…) o una tecla F.';
const LINKED = { linked: true, connected: true, channel: 'ana', premium: false, max_secs: 30, user_code: null, verify_url: null,
  last_error: null, server: 'http://127.0.0.1:9', voice_enabled: true };

let session, browser, transport;

async function startProgram(env = {}) {
  if (session.program) await session.stopProgram();
  transport = await session.startProgram(exe, ['--minimized'], env);
}

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.global_api_object.core.invoke(c, a), [cmd, args]);
const saves = async (page) => (await calledCommands(page)).filter((c) => c === 'save_settings').length;
const savesDone = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'save_settings' && c.phase !== 'call').length);
const goTo = (page, name) => page.click(`#nav button[data-page="${name}"]`);
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);
// Runs `act` and waits until the saves it started have all been answered.
async function saving(page, act, count = 1) {
  const before = await savesDone(page);
  await act();
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'save_settings' && c.phase !== 'call').length >= n,
    before + count, { timeout: 30000 });
}

before(async () => {
  assert.ok(exe, 'BRIVONCLIPS_EXE names the program');
  session = new Session(sourceDir, { pulse: true, mics: [['Micro de prueba', true], ['Otro micro', false]] });
  await session.start();
  await startProgram();
  browser = await chromium.launch(launchOptions());
});

after(async () => {
  if (browser) await browser.close();
  if (session) await session.stop();
});

test('every control saves its setting at once, takes effect, and is kept after a restart', { timeout: 240000 }, async () => {
  let page = await openPage(browser, transport);
  const before = await call(page, 'get_settings');
  // The storage choice is open only to a linked account.
  await emitEvent(page, transport, 'cloud-changed', LINKED);
  await page.waitForFunction(() => !document.querySelector('[data-key="storage_mode"]').disabled);
  await goTo(page, 'clips');
  const changes = [
    ['#duration', '60', 'clip_secs', 60],
    ['#storage', 'cloud', 'storage_mode', 'cloud'],
    ['#keep', '7', 'keep_days', 7],
    ['#fps', '60', 'fps', 60],
    ['#quality', 'low', 'quality', 'low'],
    ['#cursor', null, 'show_cursor', !before.show_cursor],
    ['#sysaudio', null, 'system_audio', !before.system_audio],
    ['#mic', null, 'mic', !before.mic],
    ['#voice-on', null, 'voice_enabled', !before.voice_enabled],
    ['#voice-sounds', null, 'voice_sounds', !before.voice_sounds],
    ['#theme', 'light', 'theme', 'light'],
    ['#autostart', null, 'autostart', !before.autostart],
    ['#sound', null, 'sound_on_save', !before.sound_on_save],
    ['#notif', null, 'notify_on_save', !before.notify_on_save],
    ['#lang', 'en', 'language', 'en'],
  ];
  for (const [selector, choice, key, expected] of changes) {
    const pageName = await page.evaluate((s) => document.querySelector(s).closest('section').dataset.page, selector);
    if (await page.getAttribute('section.page.active', 'data-page') !== pageName) await goTo(page, pageName);
    await saving(page, () => (choice === null ? page.click(selector) : page.selectOption(selector, choice)));
    const stored = await call(page, 'get_settings');
    assert.strictEqual(stored[key], expected, key);
  }
  // At once: the engine cuts to the new length, the look and the texts follow, the desktop entry exists.
  await waitFor(async () => (await call(page, 'get_status')).max_secs === 60, 30000, 'the engine to take 60 s');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.textContent('#nav button[data-page="home"] span[data-i18n]'), 'Home');
  const autostart = path.join(session.env.XDG_CONFIG_HOME, 'autostart');
  assert.equal(fs.existsSync(autostart) && fs.readdirSync(autostart).length > 0, !before.autostart);
  await page.context().close();

  await startProgram();
  page = await openPage(browser, transport);
  const shown = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-key]')]
    .map((c) => [c.dataset.key, c.classList.contains('switch') ? c.checked : c.value])));
  for (const [, , key, expected] of changes) assert.strictEqual(shown[key], typeof expected === 'boolean' ? expected : String(expected), key);
  // The tests after this one read the Spanish texts.
  await call(page, 'save_settings', { new: { ...(await call(page, 'get_settings')), language: 'es' } });
  await page.context().close();
});

test('shortcuts: captured from the keyboard, one capture at a time, Escape cancels, a refusal shows the native text', { timeout: 120000 }, async () => {
  const page = await openPage(browser, transport);
  const base = await call(page, 'get_settings');
  await call(page, 'save_settings', { new: { ...base, hotkey: 'Control+Alt+KeyC', pause_hotkey: 'Control+Alt+KeyP', voice_hotkey: '' } });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await goTo(page, 'clips');
  assert.equal(await page.textContent('#voice-hotkey'), 'Elegir tecla');
  const state = () => page.evaluate(() => Object.fromEntries(['hotkey', 'pause-hotkey', 'voice-hotkey', 'k-save', 'mk-pause']
    .map((id) => [id, [document.getElementById(id).textContent, document.getElementById(id).classList.contains('listening')]])));

  // From the keyboard: Enter starts the capture, a modifier alone keeps it, the combination saves.
  await page.focus('#hotkey');
  await page.keyboard.press('Enter');
  assert.deepEqual((await state()).hotkey, ['Pulsa la combinación…', true]);
  const count = await saves(page);
  await page.keyboard.press('Alt');
  assert.deepEqual((await state()).hotkey, ['Pulsa la combinación…', true]);
  await saving(page, () => page.keyboard.press('Control+Alt+KeyX'));
  assert.equal(await saves(page), count + 1);
  assert.equal((await call(page, 'get_settings')).hotkey, 'Control+Alt+KeyX');
  let s = await state();
  assert.deepEqual([s.hotkey, s['k-save']], [['Ctrl + Alt + X', false], ['Ctrl + Alt + X', false]]);

  // Escape restores the text and saves nothing; Space also starts a capture.
  await page.focus('#pause-hotkey');
  await page.keyboard.press('Space');
  assert.deepEqual((await state())['pause-hotkey'], ['Pulsa la combinación…', true]);
  await page.keyboard.press('Escape');
  assert.deepEqual((await state())['pause-hotkey'], ['Ctrl + Alt + P', false]);

  // The Windows key as Super.
  await page.click('#voice-hotkey');
  await saving(page, () => page.keyboard.press('Meta+F5'));
  assert.equal((await call(page, 'get_settings')).voice_hotkey, 'Super+F5');
  assert.equal(await page.textContent('#voice-hotkey'), 'Super + F5');

  // A second capture ends the first: one key press, one save, for the button clicked last.
  const before = await saves(page);
  await page.click('#hotkey');
  await page.click('#pause-hotkey');
  s = await state();
  assert.deepEqual([s.hotkey, s['pause-hotkey']], [['Ctrl + Alt + X', false], ['Pulsa la combinación…', true]]);
  await saving(page, () => page.keyboard.press('Control+Shift+F6'));
  await page.waitForTimeout(500);
  assert.equal(await saves(page), before + 1);
  const stored = await call(page, 'get_settings');
  assert.deepEqual([stored.hotkey, stored.pause_hotkey], ['Control+Alt+KeyX', 'Control+Shift+F6']);
  assert.deepEqual((await state())['mk-pause'], ['Ctrl + Shift + F6', false]);

  // A single letter blocks a common key: the native text, and the button shows the stored shortcut again.
  await page.click('#hotkey');
  await saving(page, () => page.keyboard.press('KeyA'));
  assert.equal(await toastText(page), BLOCKS_KEY);
  assert.deepEqual((await state()).hotkey, ['Ctrl + Alt + X', false]);
  assert.equal((await call(page, 'get_settings')).hotkey, 'Control+Alt+KeyX');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('quick changes are saved one after another, each over the settings the one before left', { timeout: 60000 }, async () => {
  const page = await openPage(browser, transport);
  await goTo(page, 'general');
  const before = await call(page, 'get_settings');
  const start = await page.evaluate(() => window.__calls.length);
  // Three changes before the first answer can arrive.
  await saving(page, () => page.evaluate(() => {
    document.getElementById('sound').click();
    document.getElementById('notif').click();
    const theme = document.getElementById('theme');
    theme.value = 'dark';
    theme.dispatchEvent(new Event('change'));
  }), 3);
  const calls = (await page.evaluate(() => window.__calls.slice())).slice(start).filter((c) => c.cmd === 'save_settings');
  assert.deepEqual(calls.map((c) => c.phase), ['call', 'done', 'call', 'done', 'call', 'done']);
  const after = await call(page, 'get_settings');
  assert.deepEqual([after.sound_on_save, after.notify_on_save, after.theme], [!before.sound_on_save, !before.notify_on_save, 'dark']);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('sound').checked, document.getElementById('notif').checked]),
    [!before.sound_on_save, !before.notify_on_save]);
  await page.context().close();
});

test('monitor, microphone and folder choices', { timeout: 240000 }, async () => {
  const xrandr = (...args) => spawnSync('xrandr', args, { env: session.env, encoding: 'utf8' });
  assert.equal(xrandr('--setmonitor', '*LEFT', '640/169x720/190+0+0', 'screen').status, 0);
  assert.equal(xrandr('--setmonitor', 'RIGHT', '640/169x720/190+640+0', 'none').status, 0);
  const folder = path.join(session.dir, 'otra carpeta');
  fs.mkdirSync(folder);
  await startProgram({ BRIVON_TEST_PICK_FOLDER: folder });
  let page = await openPage(browser, transport);
  await goTo(page, 'clips');
  await page.waitForFunction(() => [...document.getElementById('monitor-sel').options].some((o) => o.value === 'LEFT'));
  const monitors = () => page.evaluate(() => {
    const select = document.getElementById('monitor-sel');
    return {
      options: [...select.options].map((o) => [o.value, o.textContent, o.title, o.disabled]),
      value: select.value,
      line: document.getElementById('monitor-d').textContent,
    };
  });
  let m = await monitors();
  // Monitors without a name of their own come as "Monitor", shown in the page's language.
  assert.deepEqual(m.options, [['LEFT', '1 · Monitor', 'Monitor · 640×720', false], ['RIGHT', '2 · Monitor', 'Monitor · 640×720', false]]);
  // The names the native side can give, as the list shows them.
  const named = await page.evaluate(async () => {
    const main = await import('/state.js');
    const views = await import('/views/settings.js');
    const real = main.monitors;
    main.set.monitors([['Pantalla integrada', 0], ['Monitor', 1], ['Samsung Odyssey G9 Ultrawide', 2]]
      .map(([name, index]) => ({ index, device: `D${index}`, name, width: 1920, height: 1080, primary: index === 0, internal: index === 0 })));
    views.renderMonitors();
    const out = [...document.getElementById('monitor-sel').options].map((o) => [o.textContent, o.title]);
    main.set.monitors(real);
    views.renderMonitors();
    return out;
  });
  assert.deepEqual(named, [['1 · Pantalla integrada', 'Pantalla integrada · 1920×1080'], ['2 · Monitor', 'Monitor · 1920×1080'],
    ['3 · Samsung Odyssey G9 Ul…', 'Samsung Odyssey G9 Ultrawide · 1920×1080']]);
  await saving(page, () => page.selectOption('#monitor-sel', 'RIGHT'));
  let stored = await call(page, 'get_settings');
  assert.deepEqual([stored.monitor_device, stored.monitor], ['RIGHT', 1]);
  assert.equal((await monitors()).line, 'Monitor · 640×720');

  // A stored monitor that is not connected stays stored, as a disabled entry; the line names the primary.
  await call(page, 'save_settings', { new: { ...stored, monitor_device: '\\\\.\\DISPLAY9', monitor: 5 } });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await goTo(page, 'clips');
  await page.waitForFunction(() => [...document.getElementById('monitor-sel').options].some((o) => o.disabled));
  m = await monitors();
  assert.deepEqual(m.options.at(-1), ['\\\\.\\DISPLAY9', 'DISPLAY9 · no conectada', '', true]);
  assert.equal(m.value, '\\\\.\\DISPLAY9');
  assert.equal(m.line, 'Monitor · 640×720 · pantalla principal');

  // Microphones: the default choice names the default device; a choice is saved and described.
  if (!(await call(page, 'get_settings')).mic) await saving(page, () => page.click('#mic'));
  const mics = () => page.evaluate(() => ({
    options: [...document.getElementById('mic-sel').options].map((o) => [o.value, o.textContent, o.title, o.disabled]),
    line: document.getElementById('mic-d').textContent,
    rows: [document.getElementById('mic-opts').hidden, document.getElementById('mic-vol-row').hidden],
    volume: document.getElementById('mic-vol-tx').textContent,
  }));
  let r = await mics();
  assert.deepEqual(r.options, [['', 'Predeterminado', 'Micro de prueba', false], ['Micro de prueba', 'Micro de prueba', 'Micro de prueba', false],
    ['Otro micro', 'Otro micro', 'Otro micro', false]]);
  assert.deepEqual([r.line, r.rows], ['Usando: Micro de prueba', [false, false]]);
  await saving(page, () => page.selectOption('#mic-sel', 'Otro micro'));
  assert.equal((await call(page, 'get_settings')).mic_device, 'Otro micro');
  assert.equal((await mics()).line, 'Usando: Otro micro');
  // The volume text follows the slider; the value is saved when it is let go.
  const count = await saves(page);
  await page.evaluate(() => {
    const v = document.getElementById('mic-vol');
    v.value = '150';
    v.dispatchEvent(new Event('input'));
  });
  assert.equal((await mics()).volume, '150 %');
  assert.equal(await saves(page), count);
  await saving(page, () => page.evaluate(() => document.getElementById('mic-vol').dispatchEvent(new Event('change'))));
  assert.equal((await call(page, 'get_settings')).mic_volume, 150);
  // An unplugged microphone stays stored, shown disabled; the default is the one in use.
  await call(page, 'save_settings', { new: { ...(await call(page, 'get_settings')), mic_device: 'Micro viejo' } });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await goTo(page, 'clips');
  r = await mics();
  assert.deepEqual(r.options.at(-1), ['Micro viejo', 'Micro viejo · no conectada', '', true]);
  assert.equal(r.line, 'Usando: Micro de prueba');
  await saving(page, () => page.click('#mic'));
  assert.deepEqual((await mics()).rows, [true, true]);

  // The folder dialog's answer is saved; a cancelled dialog changes nothing.
  await goTo(page, 'clips');
  await saving(page, () => page.click('#folder-change'));
  assert.equal((await call(page, 'get_settings')).clips_dir, folder);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('folder-path').textContent, document.getElementById('folder-path').title]),
    [folder, folder]);
  await page.context().close();
  await startProgram({ BRIVON_TEST_PICK_FOLDER: '' });
  page = await openPage(browser, transport);
  await goTo(page, 'clips');
  await page.click('#folder-change');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'pick_folder' && c.phase === 'done'));
  await page.waitForTimeout(300);
  assert.equal(await saves(page), 0);
  assert.equal(await page.textContent('#folder-path'), folder);
  await page.context().close();
  await startProgram();

  // The real folder dialog: the button waits for its answer, so a second dialog cannot be asked
  // for, and is usable again once the dialog is cancelled.
  page = await openPage(browser, transport);
  await goTo(page, 'clips');
  const windows = () => spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(session.program.pid)],
    { env: session.env, encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
  const shown = windows();
  await page.click('#folder-change');
  const dialog = await waitFor(() => windows().find((w) => !shown.includes(w)), 60000, 'the folder dialog');
  assert.equal(await page.isDisabled('#folder-change'), true);
  assert.equal(spawnSync('xdotool', ['windowfocus', '--sync', dialog, 'key', 'Escape'], { env: session.env }).status, 0);
  await page.waitForFunction(() => !document.getElementById('folder-change').disabled);
  assert.deepEqual((await page.evaluate(() => window.__calls)).filter((c) => c.cmd === 'pick_folder').map((c) => c.phase),
    ['call', 'done']);
  assert.equal(await saves(page), 0);
  await page.context().close();
});

test('the disk estimate of the buffer follows quality, frame rate and clip length', { timeout: 120000 }, async () => {
  const page = await openPage(browser, transport);
  await goTo(page, 'clips');
  const cases = [['high', '60', '30', 55], ['high', '60', '180', 283], ['medium', '60', '60', 67], ['low', '30', '15', 8]];
  for (const [quality, fps, secs, mb] of cases) {
    for (const [selector, value] of [['#quality', quality], ['#fps', fps], ['#duration', secs]]) {
      if (await page.inputValue(selector) !== value) await saving(page, () => page.selectOption(selector, value));
    }
    assert.equal(await page.textContent('#duration-d'), `Con esta calidad ocupa hasta ${mb} MB de disco mientras graba.`,
      `${quality} ${fps} ${secs}`);
  }
  // A length the native side allows but the list does not offer: no choice shown, the estimate still right.
  await call(page, 'save_settings', { new: { ...(await call(page, 'get_settings')), clip_secs: 45 } });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  assert.equal(await page.evaluate(() => document.getElementById('duration').selectedIndex), -1);
  assert.equal(await page.textContent('#duration-d'), 'Con esta calidad ocupa hasta 20 MB de disco mientras graba.');
  await page.context().close();
});

test('keyboard and screen readers: every control named in both languages, reached with Tab in order, with a visible focus', { timeout: 180000 }, async () => {
  const page = await openPage(browser, transport);
  for (const language of ['es', 'en']) {
    await goTo(page, 'general');
    if (await page.inputValue('#lang') !== language) await saving(page, () => page.selectOption('#lang', language));
    for (const name of ['home', 'library', 'clips', 'general']) {
      await goTo(page, name);
      await page.waitForTimeout(200);
      assert.deepEqual(await unnamedControls(page.locator('body')), [], `${language} ${name}`);
    }
  }
  await saving(page, () => page.selectOption('#lang', 'es'));

  // Tab from the top of the Recording page: the navigation, the status card, then the page's
  // controls in the order they stand, each with the accent ring.
  await goTo(page, 'clips');
  await page.focus('#nav button[data-page="home"]');
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return { id: el.id || el.dataset.page || el.tagName, ring: `${style.outlineStyle} ${style.outlineWidth}` };
  });
  const seen = [await focused()];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const f = await focused();
    if (f.id === 'home') break;
    // Past the last control the focus leaves the page before it comes round again.
    if (f.id !== 'BODY') seen.push(f);
  }
  const order = seen.map((f) => f.id);
  const expected = ['home', 'library', 'clips', 'general', 'account', 'about', 'hotkey', 'pause-hotkey',
    'duration', 'folder-change', 'keep', 'monitor-sel', 'fps', 'quality', 'cursor', 'sysaudio', 'mic'];
  const positions = expected.map((id) => order.indexOf(id));
  assert.ok(positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])), order.join(' '));
  for (const f of seen.slice(1)) assert.equal(f.ring, 'solid 2px', `focus ring of ${f.id}`);
  await page.context().close();
});
