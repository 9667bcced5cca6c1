// The voice, update and about views in Chromium against the real program through its test
// transport, with the voice-model server, the release host and the service double: the model
// download with its progress, removal and failure; a push-to-talk command that heard nothing,
// with its mark; checks, an available update, its download progress and an install that fails;
// the diagnostics on the clipboard (or in a message), the logs and the web site opened.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ORIGIN, calledCommands, openPage } from './page_helpers.mjs';
import { waitFor } from './session.mjs';
import { viewsForThisFile, goTo, pairing, sleep, waitToast, watchTexts } from './views_session.mjs';

const views = viewsForThisFile();

test('voice: switching voice on fetches the model with progress; delete removes it', { timeout: 180000 }, async () => {
  const model = path.join(views.dataDir, 'models', 'ggml-base.bin');
  const page = await openPage(views.browser, views.transport);
  await goTo(page, 'clips');
  assert.equal(await page.isHidden('#voice-model-row'), true);
  await watchTexts(page, ['voice-model-d', 'voice-model-btn']);
  await page.evaluate(() => {
    window.__disabledSeen = false;
    const b = document.getElementById('voice-model-btn');
    new MutationObserver(() => { if (b.disabled) window.__disabledSeen = true; }).observe(b, { attributes: true });
  });
  await page.click('#voice-on');
  await page.waitForFunction(() => document.getElementById('voice-model-btn').textContent === 'Borrar', null, { timeout: 90000 });
  for (const id of ['voice-model-row', 'voice-key-row', 'voice-sounds-row', 'voice-last-row']) assert.equal(await page.isVisible(`#${id}`), true, id);
  const calls = await calledCommands(page);
  assert.ok(calls.indexOf('save_settings') < calls.indexOf('voice_download_model'), 'the save goes out first');
  assert.equal(calls.filter((c) => c === 'voice_download_model').length, 1);
  const seen = await page.evaluate(() => window.__seen);
  const progress = seen['voice-model-d'].filter((text) => text.startsWith('Descargando… ')).map((text) => Number(text.match(/(\d+)%$/)[1]));
  assert.ok(progress.length >= 1, JSON.stringify(seen));
  assert.deepEqual(progress, [...progress].sort((a, b) => a - b), 'progress only grows');
  assert.equal(seen['voice-model-btn'].filter((text) => text.startsWith('Descargando… ')).length, progress.length);
  assert.equal(await page.evaluate(() => window.__disabledSeen), true, 'the button was disabled while downloading');
  assert.equal(await page.textContent('#voice-model-d'), 'Listo. Tu voz se convierte en texto en este PC.');
  assert.equal(crypto.createHash('sha256').update(fs.readFileSync(model)).digest('hex'), views.models.sha256);

  // With the model there, switching voice on again sends only the save.
  await page.click('#voice-on');
  await page.waitForFunction(() => document.getElementById('voice-model-row').hidden);
  await page.click('#voice-on');
  await page.waitForFunction(() => !document.getElementById('voice-model-row').hidden);
  await sleep(500);
  assert.equal((await calledCommands(page)).filter((c) => c === 'voice_download_model').length, 1);

  await page.click('#voice-model-btn');
  await page.waitForFunction(() => document.getElementById('voice-model-btn').textContent === 'Descargar');
  assert.equal(await page.textContent('#voice-model-d'),
    'Se descarga una vez (148 MB). Tu voz se convierte en texto en este PC; a BrivonBot solo llega la frase.');
  assert.equal(fs.existsSync(model), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('update: a check that finds nothing, an available update, its download progress and a failed install', { timeout: 180000 }, async () => {
  const page = await openPage(views.browser, views.transport);
  await goTo(page, 'about');
  views.releases.publish('0.2.8', { install: 'exit 0\n' });
  await page.click('#upd-check');
  const none = await waitToast(page, (t) => t.className === 'toast good', 'the message that nothing was found');
  assert.equal(none.text, 'Ya tienes la última versión.');
  await page.waitForFunction(() => !document.getElementById('upd-check').disabled);
  assert.match(await page.textContent('#ab-update'), /^Tienes la última versión \(0\.2\.8\)\. Se buscan/);
  assert.equal(await page.isHidden('#upd-btn'), true);

  // A package without its installer, served slowly enough for the progress to show.
  views.releases.publish('0.3.0', { 'notes.txt': crypto.randomBytes(256 * 1024).toString('base64') }, '?chunk=16384&pause=40');
  await page.click('#upd-check');
  await page.waitForSelector('#upd-btn:not([hidden])');
  assert.equal(await page.textContent('#ab-update'), 'Hay una versión nueva (0.3.0). Pulsa «Actualizar» cuando quieras.');
  assert.equal(await page.textContent('#upd-btn-tx'), 'Actualizar a v0.3.0');

  await watchTexts(page, ['upd-btn-tx', 'ab-update']);
  assert.equal(await page.evaluate(() => {
    const b = document.getElementById('upd-btn');
    b.click();
    return b.disabled;
  }), true);
  const failed = await waitToast(page, (t) => t.className === 'toast bad', 'the install failure', 90000);
  assert.match(failed.text, /^No se pudo comprobar: .+/);
  assert.doesNotMatch(failed.text, /not installed in a prefix/);
  const seen = await page.evaluate(() => window.__seen);
  const button = seen['upd-btn-tx'].filter((t) => /^Descargando… \d+%$/.test(t));
  const line = seen['ab-update'].filter((t) => /^Descargando la versión 0\.3\.0… \d+%$/.test(t));
  assert.ok(button.length >= 2, JSON.stringify(seen));
  assert.equal(line.length, button.length);
  // Drawn again from the state: the update is still offered.
  await page.waitForSelector('#upd-btn:not([disabled])');
  assert.equal(await page.textContent('#upd-btn-tx'), 'Actualizar a v0.3.0');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('about: the diagnostics reach the clipboard (or show in a message), logs and the web site open', { timeout: 120000 }, async () => {
  const page = await openPage(views.browser, views.transport);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await goTo(page, 'about');
  await page.click('#diag-copy');
  const copied = await waitToast(page, (t) => t.className === 'toast good', 'the copied message');
  assert.equal(copied.text, 'Diagnóstico copiado. Pégalo en tu mensaje a soporte.');
  const text = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(text, /^BrivonClips 0\.2\.8 · /);
  assert.match(text, /\nCuenta BrivonBot: sin vincular\n/);
  assert.match(text, /\n--- Registro \(últimas 150 líneas\) ---\n/);

  // A clipboard that refuses: the text itself, cut to 200 characters, as a neutral message.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
  });
  await page.click('#diag-copy');
  const shown = await waitToast(page, (t) => t.className === 'toast', 'the diagnostics in a message');
  assert.equal(shown.text.length, 200);
  assert.equal(shown.text.split('\n')[0], text.split('\n')[0]);

  const before = views.session.launches().length;
  await page.click('#diag-open');
  await page.click('#site');
  const launched = await waitFor(() => views.session.launches().length >= before + 2 && views.session.launches().slice(before), 20000, 'the two launches');
  const args = launched.flat();
  assert.ok(args.includes(`https://${await page.textContent('#site')}`), JSON.stringify(args));
  assert.ok(args.includes(path.join(views.dataDir, 'logs')), JSON.stringify(args));
  await page.context().close();
});

test('voice: a push-to-talk command that heard nothing shows its cross mark', { timeout: 240000 }, async () => {
  await views.service.post('/reset', {});
  const page = await openPage(views.browser, views.transport);
  // Linked and connected through the double, voice commands on with F9, the model fetched.
  await goTo(page, 'account');
  await views.service.reply('pair_start', [pairing('VOZ-0001')]);
  await views.service.reply('pair_poll', [], { json: { status: 'ok', token: 'tok-voice', channel: 'canal', maxSecs: 30 } });
  await page.click('#acc-link');
  await page.waitForSelector('#acc .conn.ok', { timeout: 60000 });
  await page.evaluate(async () => {
    const { invoke } = window.global_api_object.core;
    const s = await invoke('get_settings');
    await invoke('save_settings', { new: { ...s, voice_enabled: true, voice_hotkey: 'F9' } });
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await goTo(page, 'clips');
  if ((await page.textContent('#voice-model-btn')) !== 'Borrar') await page.click('#voice-model-btn');
  await page.waitForFunction(() => document.getElementById('voice-model-btn').textContent === 'Borrar', null, { timeout: 90000 });
  assert.equal(await page.textContent('#voice-last'), 'Todavía ninguno.');

  // The key held over a silent microphone.
  await watchTexts(page, ['voice-last']);
  const key = (action) => assert.equal(spawnSync('xdotool', [action, 'F9'], { env: views.session.env }).status, 0);
  key('keydown');
  await page.waitForFunction(() => document.getElementById('voice-last').textContent === '🎙️ Escuchando…', null, { timeout: 20000 });
  await sleep(1200);
  key('keyup');
  await page.waitForFunction(() => document.getElementById('voice-last').textContent.startsWith('❌ '), null, { timeout: 60000 });
  const last = await page.evaluate(() => ({ text: document.getElementById('voice-last').textContent, title: document.getElementById('voice-last').title }));
  const voice = await page.evaluate(() => window.global_api_object.core.invoke('get_voice'));
  assert.deepEqual([voice.last.ok, voice.last.heard], [false, '']);
  assert.deepEqual(last, { text: `❌ ${voice.last.text}`, title: '' });

  // Left as the next test expects: no model, no account.
  await page.click('#voice-model-btn');
  await page.waitForFunction(() => document.getElementById('voice-model-btn').textContent === 'Descargar');
  await goTo(page, 'account');
  await page.click('#acc-unlink');
  await page.waitForSelector('#acc-link');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('voice: a model download that fails shows its error and a retry', { timeout: 120000 }, async () => {
  await views.startProgram({ BRIVON_MODEL_URL: `${views.models.base}/short` });
  try {
    const page = await openPage(views.browser, views.transport);
    await goTo(page, 'clips');
    if (!(await page.isVisible('#voice-model-row'))) await page.click('#voice-on');
    await page.click('#voice-model-btn');
    await page.waitForFunction(() => document.getElementById('voice-model-btn').textContent === 'Reintentar', null, { timeout: 60000 });
    assert.match(await page.textContent('#voice-model-d'), /^No se pudo descargar: .+/);
    assert.equal(await page.isDisabled('#voice-model-btn'), false);
    await page.context().close();
  } finally {
    await views.startProgram();
  }
});
