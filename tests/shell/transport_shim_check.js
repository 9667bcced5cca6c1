// Drives the program's page object over tests/browser/transport-shim.js in Debian's Chromium
// against transport_host.
// node transport_shim_check.js TRANSPORT_FILE ; exits 0 when every check holds.
const fs = require('fs');
const path = require('path');
const assert = require('assert');
const { chromium } = require('playwright-core');
const { initScript } = require('../browser/init_script.cjs');

(async () => {
  const info = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const browser = await chromium.launch({
    executablePath: '/usr/lib/chromium/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=LocalNetworkAccessChecks'],
  });
  try {
    const context = await browser.newContext({ bypassCSP: true });
    await context.addInitScript({ content: initScript(info) });
    await context.route('http://shim.test/**', (route) => route.fulfill({
      contentType: 'text/html',
      body: '<!doctype html><title>t</title><script type="module">' +
        // The page's first calls go out before the socket is open: they must be queued.
        'window.__early = window.global_api_object.core.invoke("app_info");</script>',
    }));
    const page = await context.newPage();
    page.on('console', (m) => console.error('page:', m.text()));
    await page.goto('http://shim.test/');
    const r = await page.evaluate(async () => {
      const api = window.global_api_object;
      const { invoke } = api.core;
      const failure = async (p) => { try { return { resolved: await p }; } catch (e) { return { type: typeof e, text: e }; } };
      const got = [];
      const unlisten = await api.event.listen('clip-saved', (e) => got.push({ event: e.event, payload: e.payload }));
      await invoke('emit');
      for (let i = 0; i < 400 && got.length === 0; i++) await new Promise((res) => setTimeout(res, 50));
      unlisten();
      await invoke('emit');
      await new Promise((res) => setTimeout(res, 300));
      return {
        early: await window.__early,
        status: await invoke('get_status'),
        echo: await invoke('echo', { path: 'C:\\x ñ', n: 2 }),
        none: await invoke('echo'),
        bytes: await invoke('echo', new Uint8Array([1])),
        later: await invoke('later'),
        fail: await failure(invoke('fail')),
        unknown: await failure(invoke('get_Status')),
        updater: await failure(api.updater.check()),
        got,
      };
    });
    assert.deepStrictEqual(r.early, { version: '0.2.8', ffmpeg: 'ffmpeg' });
    assert.strictEqual(r.status.buffered_secs, 4);
    assert.deepStrictEqual(r.echo, { path: 'C:\\x ñ', n: 2 });
    assert.deepStrictEqual(r.none, {});
    assert.strictEqual(r.bytes, 'bytes');
    assert.strictEqual(r.later, 'done');
    assert.deepStrictEqual(r.fail, { type: 'string', text: 'No hay ninguna actualización disponible' });
    assert.deepStrictEqual(r.unknown, { type: 'string', text: 'Command get_Status not found' });
    assert.deepStrictEqual(r.updater, { type: 'string', text: 'updater.check not allowed' });
    assert.deepStrictEqual(r.got, [{ event: 'clip-saved', payload: { file_name: 'a.mp4', seconds: 30 } }]);

    // A wrong token gets nothing: the calls of a page without it never answer or are refused.
    const bad = await browser.newContext({ bypassCSP: true });
    await bad.addInitScript({ content: initScript({ port: info.port, token: 'x'.repeat(info.token.length) }) });
    await bad.route('http://shim.test/**', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>b</title>' }));
    const badPage = await bad.newPage();
    await badPage.goto('http://shim.test/');
    const refused = await badPage.evaluate(() => window.global_api_object.core.invoke('get_status').then(() => 'answered', (e) => e));
    assert.strictEqual(refused, 'test transport closed');
    console.log('transport shim: all checks passed');
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
