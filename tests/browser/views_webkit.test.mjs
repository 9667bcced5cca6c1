// The status, library and settings views in the program's own web view (WebKitGTK in
// tests/shell/page_host, answered from its fixed command table), where the real content
// security policy, module loading and message handler apply: the cards, the status, a setting
// saved and drawn again, and a shortcut captured and cancelled.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { launchOptions, openHostControl, sourceDir } from './page_helpers.mjs';
import { Session, waitFor } from './session.mjs';

const host = process.env.PAGE_HOST;
let session, browser, control, hostCall, inWebKit;

before(async () => {
  assert.ok(host, 'PAGE_HOST names the page host');
  session = new Session(sourceDir, { screen: '1280x900', env: { TZ: 'UTC' } });
  await session.start();
  const transport = await session.startProgram(host);
  browser = await chromium.launch(launchOptions());
  ({ control, hostCall, inWebKit } = await openHostControl(browser, transport, session));
  await hostCall('host_show', { width: 1100, height: 800 });
  await inWebKit('window.__replaced = true; return true;');
  await hostCall('host_reload');
  await waitFor(() => inWebKit("return !window.__replaced && document.documentElement.dataset.ready === '1';"), 60000, 'the page in the web view');
});

after(async () => {
  if (browser) await browser.close();
  if (session) await session.stop();
});

test('in WebKitGTK the status and the clip cards are drawn from the answers', { timeout: 120000 }, async () => {
  const r = await inWebKit(`
    document.querySelector('#nav button[data-page="library"]').click();
    // The cards follow the list's answer.
    for (let i = 0; i < 400 && document.querySelectorAll('#clips .clip').length < 2; i++)
      await new Promise((r) => setTimeout(r, 50));
    const cards = (sel) => [...document.querySelectorAll(sel + ' .clip')].map((c) => ({
      time: c.querySelector('.clip-info .path').textContent,
      name: c.querySelector('.clip-info .path').title,
      small: c.querySelector('.clip-info small').textContent,
      badge: c.querySelector('.badge')?.textContent ?? null,
      copy: !!c.querySelector('.copy'),
      icons: c.querySelectorAll('.ic > svg').length,
    }));
    return {
      library: cards('#clips'), latest: cards('#hero-last'), recent: cards('#recent'),
      tile: document.getElementById('t-clips').textContent,
      video: document.getElementById('t-video').textContent,
      title: document.getElementById('hero-title').textContent,
      buf: document.getElementById('hero-buf').textContent,
      fill: document.getElementById('hero-fill').style.width,
      shown: getComputedStyle(document.querySelector('section[data-page="library"]')).display,
    };`);
  assert.equal(r.shown, 'block');
  assert.deepEqual(r.library.map((c) => [c.name, c.small, c.badge, c.copy, c.icons]), [
    ['BrivonClip_2024-05-04_18-22-05.mp4', '0:30 · 18.0 MB', '0:30', false, 2],
    ['BrivonClip_2024-05-03_21-07-44.mp4', '1:00 · 512 KB', '1:00', true, 3],
  ]);
  assert.match(r.library[0].time, /^4 may,? 18:22:05$/);
  assert.deepEqual(r.latest.map((c) => c.name), ['BrivonClip_2024-05-04_18-22-05.mp4']);
  assert.deepEqual(r.recent.map((c) => c.name), ['BrivonClip_2024-05-03_21-07-44.mp4']);
  assert.deepEqual([r.tile, r.video, r.title, r.buf, r.fill], ['2', 'Alta · 30 fps', 'Grabando', '0:30 / 0:30', '100%']);
});

test('in WebKitGTK a setting is saved and drawn again, and a shortcut is captured or cancelled', { timeout: 120000 }, async () => {
  const r = await inWebKit(`
    const m = await import('./state.js');
    const until = async (ok) => { for (let i = 0; i < 400 && !ok(); i++) await new Promise((r) => setTimeout(r, 50)); return ok(); };
    document.querySelector('#nav button[data-page="clips"]').click();
    const duration = document.getElementById('duration');
    duration.value = '60';
    duration.dispatchEvent(new Event('change'));
    const saved = await until(() => m.S.clip_secs === 60);
    const estimate = document.getElementById('duration-d').textContent;

    document.getElementById('hotkey').click();
    const listening = document.getElementById('hotkey').textContent;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Alt', code: 'AltLeft', altKey: true, cancelable: true }));
    const press = new KeyboardEvent('keydown', { key: 'x', code: 'KeyX', ctrlKey: true, altKey: true, cancelable: true });
    window.dispatchEvent(press);
    const captured = await until(() => m.S.hotkey === 'Control+Alt+KeyX');

    document.getElementById('pause-hotkey').click();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', cancelable: true }));
    await new Promise((r) => setTimeout(r, 300));
    return {
      saved, estimate, listening, captured, prevented: press.defaultPrevented,
      keys: ['hotkey', 'k-save', 'mk-save', 'pause-hotkey'].map((id) => document.getElementById(id).textContent),
      pause: m.S.pause_hotkey,
      monitor: [[...document.getElementById('monitor-sel').options].map((o) => o.textContent), document.getElementById('monitor-d').textContent],
    };`);
  assert.deepEqual(r, {
    saved: true,
    estimate: 'Con esta calidad ocupa hasta 61 MB de disco mientras graba.',
    listening: 'Pulsa la combinación…',
    captured: true,
    prevented: true,
    keys: ['Ctrl + Alt + X', 'Ctrl + Alt + X', 'Ctrl + Alt + X', 'Ctrl + Alt + P'],
    pause: 'Control+Alt+KeyP',
    monitor: [['1 · screen'], 'screen · 1920×1080 · pantalla principal'],
  });
});

// Real key presses through the X server, as WebKitGTK reports them. The Super key comes as key
// "Super" and code "OSLeft" without the meta flag, and must still count as the modifier. Under X's
// default keymap Shift+Alt is the Meta key: an Alt pressed while Shift is held comes as key "Meta"
// with code "AltLeft" (and the meta flag), and is still only Alt.
test('in WebKitGTK shortcuts are captured from real key presses, whatever order the modifiers come in', { timeout: 180000 }, async () => {
  const xdotool = (...args) => {
    const r = spawnSync('xdotool', args, { env: session.env, encoding: 'utf8' });
    assert.equal(r.status, 0, `xdotool ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  };
  const windows = await waitFor(() => xdotool('search', '--onlyvisible', '--pid', String(session.program.pid)), 30000, 'the host window');
  xdotool('windowfocus', '--sync', windows.split('\n')[0]);
  await inWebKit("document.querySelector('#nav button[data-page=\"clips\"]').click(); return true;");
  const stored = "return (await import('./state.js')).S.pause_hotkey;";
  const shown = "return document.getElementById('pause-hotkey').textContent;";
  // Each key held down in the order given and let go in the reverse order, as a person does.
  const capture = async (keys) => {
    const before = await inWebKit(stored);
    await inWebKit("document.getElementById('pause-hotkey').click(); return true;");
    await waitFor(() => inWebKit("return document.getElementById('pause-hotkey').classList.contains('listening');"), 10000, 'listening');
    for (const key of keys) xdotool('keydown', key);
    for (const key of [...keys].reverse()) xdotool('keyup', key);
    await waitFor(async () => (await inWebKit(stored)) !== before, 20000, `the shortcut of ${keys.join(', ')}`);
    return inWebKit(stored);
  };
  // [keys in the order pressed, shortcut saved, as shown]; each differs from the one before.
  const cases = [
    [['super', 'F5'], 'Super+F5', 'Super + F5'],
    [['shift', 'alt', 'c'], 'Alt+Shift+KeyC', 'Alt + Shift + C'],
    [['ctrl', 'shift', 'alt', 'F8'], 'Control+Alt+Shift+F8', 'Ctrl + Alt + Shift + F8'],
    [['alt', 'shift', 'c'], 'Alt+Shift+KeyC', 'Alt + Shift + C'],
    [['shift', 'alt', 'super', 'F9'], 'Alt+Shift+Super+F9', 'Alt + Shift + Super + F9'],
  ];
  for (const [keys, shortcut, text] of cases) {
    assert.equal(await capture(keys), shortcut, keys.join(', '));
    await waitFor(async () => (await inWebKit(shown)) === text, 10000, `${text} shown`);
  }

  // Super pressed and let go on its own leaves nothing behind: the next key is saved alone.
  await inWebKit("document.getElementById('pause-hotkey').click(); return true;");
  xdotool('key', 'super');
  xdotool('key', 'F6');
  await waitFor(async () => (await inWebKit(stored)) === 'F6', 20000, 'F6 alone');
});
