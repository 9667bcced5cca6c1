// The state commands of the real program, called from Chromium through the test transport:
// the JSON shapes and key orders the page relies on, and the bridge's refusal texts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import initScriptModule from './init_script.cjs';
import { Session } from './session.mjs';

const { initScript } = initScriptModule;

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../..');
const exe = process.env.BRIVONCLIPS_EXE;
const chromiumPath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => fs.existsSync(p));

// Key lists in the documented order, and the JSON type of each value ('string|null': either).
const shapes = {
  get_status: {
    running: 'boolean', starting: 'boolean', encoder: 'string|null', recording_secs: 'number',
    buffered_secs: 'number', max_secs: 'number', last_error: 'string|null',
  },
  get_settings: {
    theme: 'string', language: 'string', autostart: 'boolean', sound_on_save: 'boolean',
    notify_on_save: 'boolean', hotkey: 'string', pause_hotkey: 'string', clip_secs: 'number',
    clips_dir: 'string', monitor: 'number', monitor_device: 'string', fps: 'number', quality: 'string',
    show_cursor: 'boolean', system_audio: 'boolean', mic: 'boolean', mic_device: 'string',
    mic_volume: 'number', voice_enabled: 'boolean', voice_hotkey: 'string', voice_sounds: 'boolean',
    storage_mode: 'string', keep_days: 'number', tray_hint_shown: 'boolean',
  },
  app_info: { version: 'string', ffmpeg: 'string' },
  get_cloud: {
    linked: 'boolean', connected: 'boolean', channel: 'string', premium: 'boolean', max_secs: 'number',
    user_code: 'string|null', verify_url: 'string|null', last_error: 'string|null', server: 'string',
    voice_enabled: 'boolean',
  },
  get_voice: {
    model_ready: 'boolean', downloading: 'boolean', progress: 'number', listening: 'boolean',
    thinking: 'boolean', error: 'string|null', last: 'object|null',
  },
  get_update: {
    current: 'string', checking: 'boolean', available: 'string|null', notes: 'string',
    progress: 'number|null', installing: 'boolean', error: 'string|null', last_check: 'string|null',
  },
};
const monitorShape = {
  index: 'number', device: 'string', name: 'string', width: 'number', height: 'number',
  primary: 'boolean', internal: 'boolean',
};

function typeOf(v) {
  return v === null ? 'null' : typeof v;
}

function assertShape(value, shape, what) {
  assert.equal(typeOf(value), 'object', `${what} is an object`);
  assert.deepEqual(Object.keys(value), Object.keys(shape), `${what}: keys and their order`);
  for (const [key, type] of Object.entries(shape))
    assert.ok(type.split('|').includes(typeOf(value[key])), `${what}.${key} is ${type}, got ${JSON.stringify(value[key])}`);
}

test('state commands answer their objects in key order', { timeout: 240000 }, async () => {
  assert.ok(exe, 'BRIVONCLIPS_EXE names the program');
  assert.ok(chromiumPath, 'Debian chromium is installed');
  const session = new Session(sourceDir);
  let browser;
  try {
    await session.start();
    const transport = await session.startProgram(exe, ['--minimized']);
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-features=LocalNetworkAccessChecks'],
    });
    const context = await browser.newContext({ bypassCSP: true });
    await context.addInitScript({ content: initScript(transport) });
    const page = await context.newPage();
    await page.route('http://brivon.test/**', (route) =>
      route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>t</title>' }));
    await page.goto('http://brivon.test/');

    // Every call answers a value or rejects with the plain text, as in the program's web view.
    const call = (cmd, args) => page.evaluate(async ([c, a]) => {
      try {
        return { ok: true, value: await window.global_api_object.core.invoke(c, a) };
      } catch (e) {
        return { ok: false, error: e };
      }
    }, [cmd, args]);

    for (const [cmd, shape] of Object.entries(shapes)) {
      const r = await call(cmd, {});
      assert.ok(r.ok, `${cmd} failed: ${r.error}\n${session.programLog()}`);
      assertShape(r.value, shape, cmd);
    }
    const info = (await call('app_info')).value;
    assert.equal(info.version, '0.2.8');
    assert.equal((await call('get_update')).value.current, '0.2.8');
    const cloud = (await call('get_cloud')).value;
    assert.equal(cloud.linked, false);
    assert.equal(cloud.max_secs, 30);

    const monitors = await call('list_monitors');
    assert.ok(monitors.ok, monitors.error);
    assert.equal(monitors.value.length, 1);
    assertShape(monitors.value[0], monitorShape, 'list_monitors[0]');
    assert.equal(monitors.value[0].width, 1280);
    assert.equal(monitors.value[0].height, 720);

    // The bridge's own texts reach the page unchanged.
    assert.deepEqual(await call('Get_status', {}), { ok: false, error: 'Command Get_status not found' });
    assert.deepEqual(await call('open_url', {}), {
      ok: false,
      error: 'invalid args `url` for command `open_url`: command open_url missing required key url',
    });
    assert.deepEqual(await call('reveal', { path: 5 }), {
      ok: false,
      error: 'invalid args `path` for command `reveal`: invalid type: integer `5`, expected a string',
    });
  } finally {
    if (browser) await browser.close();
    await session.stop();
  }
});
