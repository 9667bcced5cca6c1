// The account views in Chromium against the real program through its test transport and the
// service double: linking (code shown, address opened, linked once the double confirms), cancel,
// unlink and the service's errors; the states the account, voice and update views draw from
// event payloads, outside texts shown as text; keyboard order, visible focus and accessible
// names in both languages.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { calledCommands, emit, openPage, unnamedControls } from './page_helpers.mjs';
import { waitFor } from './session.mjs';
import {
  UNLINKED, UPDATE, VERIFY, VOICE, viewsForThisFile, accountBox, goTo, pairing, toast, waitToast,
} from './views_session.mjs';

const EVIL_CODE = '<img src=x onerror=window.__injected=1>AB&1';
const EVIL_CHANNEL = '<b>canal</b><img src=x onerror=window.__injected=2>';

const views = viewsForThisFile();

test('the views draw each state from its event payload, outside texts as text', { timeout: 120000 }, async () => {
  const page = await openPage(views.browser, views.transport);
  const cases = [
    ['pairing wins over linked', { ...UNLINKED, linked: true, connected: true, user_code: EVIL_CODE, verify_url: VERIFY },
      { title: 'Confirma este código en el navegador', code: EVIL_CODE, buttons: ['acc-reopen', 'acc-cancel'], pill: true }],
    ['linked, empty channel, premium, connected, stale error', { ...UNLINKED, linked: true, connected: true, premium: true, last_error: 'viejo' },
      { title: 'BrivonBot', badge: { text: 'Conectado', className: 'conn ok' }, plan: { text: 'Premium · clips de hasta 3 min', className: 'plan premium' },
        buttons: ['acc-unlink'], error: null, pill: true }],
    ['linked, not connected', { ...UNLINKED, linked: true, channel: EVIL_CHANNEL, last_error: '<i>Sin conexión</i>' },
      { title: EVIL_CHANNEL, badge: { text: 'Reconectando…', className: 'conn' }, plan: { text: 'Gratis · clips de 30 s', className: 'plan' },
        buttons: ['acc-unlink'], error: '<i>Sin conexión</i>', pill: false }],
    ['not linked with the service\'s reason', { ...UNLINKED, last_error: 'La cuenta se desvinculó desde BrivonBot.' },
      { title: 'Vincular con brivonbot.com', buttons: ['acc-link'], error: 'La cuenta se desvinculó desde BrivonBot.', pill: false }],
  ];
  for (const [what, payload, expected] of cases) {
    await emit(page, 'cloud-changed', payload);
    const box = await accountBox(page);
    const shown = { code: null, badge: null, plan: null, error: null, ...expected, images: 1, injected: null };
    assert.deepEqual(box, shown, what);
  }
  const storage = () => page.evaluate(() => ({
    line: document.getElementById('storage-d').textContent, disabled: document.getElementById('storage').disabled,
  }));
  assert.deepEqual(await storage(), { line: 'Vincula tu cuenta de BrivonBot para poder subirlos.', disabled: true });
  await emit(page, 'cloud-changed', { ...UNLINKED, linked: true, connected: true });
  assert.deepEqual(await storage(), {
    line: 'Se guardan en el PC y además se suben. Los !clip del chat se suben siempre. ' +
      'En el plan gratuito solo se suben clips de hasta 30 s; los más largos se quedan en el PC.',
    disabled: false,
  });

  // Voice rows: [link state, voice state, hotkey, [description, model line, button, disabled, last line, tooltip]].
  const voiceRows = () => page.evaluate(() => {
    const b = document.getElementById('voice-model-btn');
    const last = document.getElementById('voice-last');
    return [document.getElementById('voice-d').textContent, document.getElementById('voice-model-d').textContent,
      b.textContent, b.disabled, last.textContent, last.title];
  });
  const save = (patch) => page.evaluate(async (p) => {
    const { invoke } = window.global_api_object.core;
    const s = await invoke('get_settings');
    await invoke('save_settings', { new: { ...s, ...p } });
  }, patch);
  await save({ voice_hotkey: 'F9' });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  const linked = { ...UNLINKED, linked: true, connected: true };
  const voiceCases = [
    ['downloading at 0 %', linked, { ...VOICE, downloading: true, progress: 0, error: 'viejo' },
      ['Mantén la tecla, espera el pitido y di por ejemplo «Brivon, cambia la categoría a Minecraft» o «Brivon, pon el título …». Funciona en Twitch y Kick.',
        'Descargando… 0%', 'Descargando… 0%', true, 'Todavía ninguno.', '']],
    ['failed download, service switched voice off', { ...linked, voice_enabled: false }, { ...VOICE, error: '<b>HTTP 404</b>' },
      ['Están apagados en tu panel de BrivonBot (Comandos → Ya incluidos).', 'No se pudo descargar: <b>HTTP 404</b>', 'Reintentar', false,
        'Todavía ninguno.', '']],
    ['listening wins', { ...UNLINKED, voice_enabled: false }, { ...VOICE, model_ready: true, listening: true, thinking: true,
      last: { heard: 'hola', ok: true, text: 'Hecho', at: '' } },
    ['Necesita tu cuenta de BrivonBot vinculada (página Cuenta BrivonBot).', 'Listo. Tu voz se convierte en texto en este PC.', 'Borrar',
      false, '🎙️ Escuchando…', 'hola']],
    ['thinking', linked, { ...VOICE, model_ready: true, thinking: true },
      [null, 'Listo. Tu voz se convierte en texto en este PC.', 'Borrar', false, 'Entendiendo…', '']],
    ['a failed command heard nothing', linked, { ...VOICE, model_ready: true, last: { heard: '', ok: false, text: 'No te he oído', at: '' } },
      [null, null, null, false, '❌ No te he oído', '']],
    ['a command done, outside texts as text', linked, { ...VOICE, model_ready: true,
      last: { heard: '<img src=x onerror=window.__injected=3>pon', ok: true, text: '<b>Categoría</b> → Minecraft', at: '' } },
    [null, null, null, false, '✅ <b>Categoría</b> → Minecraft · «<img src=x onerror=window.__injected=3>pon»',
      '<img src=x onerror=window.__injected=3>pon']],
  ];
  for (const [what, link, state, expected] of voiceCases) {
    await emit(page, 'cloud-changed', link);
    await emit(page, 'voice-changed', state);
    const shown = await voiceRows();
    assert.deepEqual(shown.map((v, i) => (expected[i] === null ? null : v)), expected, what);
  }
  await save({ voice_hotkey: '' });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await emit(page, 'voice-changed', { ...VOICE, model_ready: true, last: { heard: 'a', ok: true, text: 'b', at: '' } });
  assert.equal(await page.textContent('#voice-last'), 'Elige la tecla para hablar.');

  // Update views: [state, line, check disabled, sidebar button shown, its text, disabled].
  const updateViews = () => page.evaluate(() => {
    const b = document.getElementById('upd-btn');
    return [document.getElementById('ab-update').textContent, document.getElementById('upd-check').disabled,
      !b.hidden && getComputedStyle(b).display !== 'none', document.getElementById('upd-btn-tx').textContent, b.disabled];
  });
  const auto = 'Se buscan al abrir la app y una vez al día. Nada se descarga sin que pulses «Actualizar».';
  const updateCases = [
    [UPDATE, [`Tienes la última versión (0.2.8). ${auto}`, false, false, null, null]],
    [{ ...UPDATE, checking: true }, ['Buscando…', true, false, null, null]],
    [{ ...UPDATE, error: '<b>x</b>' }, ['No se pudo comprobar: <b>x</b>', false, false, null, null]],
    [{ ...UPDATE, available: '0.3.0', error: 'red' }, ['Hay una versión nueva (0.3.0). Pulsa «Actualizar» cuando quieras.', false, true,
      'Actualizar a v0.3.0', false]],
    [{ ...UPDATE, available: '0.3.0', progress: 0 }, ['Descargando la versión 0.3.0… 0%', true, true, 'Descargando… 0%', true]],
    [{ ...UPDATE, available: '0.3.0', installing: true }, ['Instalando… la app se reiniciará.', true, true, 'Instalando… la app se reiniciará.', true]],
  ];
  for (const [state, expected] of updateCases) {
    await emit(page, 'update-changed', state);
    const shown = await updateViews();
    assert.deepEqual(shown.map((v, i) => (expected[i] === null ? null : v)), expected, JSON.stringify(state));
  }
  await emit(page, 'update-none', null);
  assert.deepEqual(await toast(page), { text: 'Ya tienes la última versión.', className: 'toast good', hidden: false });
  assert.equal(await page.evaluate(() => window.__injected ?? null), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the chat-clipping pill shown by the link state has its text before the first recording status', { timeout: 60000 }, async () => {
  // get_status never answers: the page has its settings and link state, and no recording state.
  const hold = `(() => {
    const core = window.webkit.messageHandlers.core;
    const post = core.postMessage;
    core.postMessage = (message) => {
      if (JSON.parse(message).cmd !== 'get_status') return post(message);
      window.__statusAsked = true;
      return new Promise(() => {});
    };
  })();`;
  const page = await openPage(views.browser, views.transport, { init: hold, wait: false });
  await page.waitForFunction(() => window.__statusAsked === true);
  await emit(page, 'cloud-changed', { ...UNLINKED, linked: true, connected: true });
  const pill = await page.evaluate(() => {
    const p = document.getElementById('hero-cloud');
    return { shown: !p.hidden, text: p.textContent, paused: p.classList.contains('off') };
  });
  assert.deepEqual(pill, { shown: true, text: '!clip activo', paused: false });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('account: the code is shown and its address opened, cancel ends the pairing, the confirmed link shows the channel, unlink ends it', { timeout: 180000 }, async () => {
  await views.service.post('/reset', {});
  const page = await openPage(views.browser, views.transport);
  await goTo(page, 'account');
  assert.deepEqual((await accountBox(page)).buttons, ['acc-link']);

  await views.service.reply('pair_start', [pairing(EVIL_CODE)]);
  // The button is disabled at once, before any answer.
  assert.equal(await page.evaluate(() => {
    const b = document.getElementById('acc-link');
    b.click();
    return b.disabled;
  }), true);
  await page.waitForSelector('#acc .pair-code');
  const box = await accountBox(page);
  assert.equal(box.code, EVIL_CODE);
  assert.deepEqual(box.buttons, ['acc-reopen', 'acc-cancel']);
  assert.equal(box.injected, null);
  const opened = () => views.session.launches().filter((args) => args.includes(VERIFY)).length;
  await waitFor(() => opened() === 1, 20000, 'the pairing page opened by the program');
  await page.click('#acc-reopen');
  await waitFor(() => opened() === 2, 20000, 'the pairing page opened again');
  await page.click('#acc-cancel');
  await page.waitForSelector('#acc-link:not([disabled])');
  assert.deepEqual((await accountBox(page)).error, null);

  await views.service.reply('pair_start', [pairing('WXYZ-5678')]);
  await page.click('#acc-link');
  await page.waitForFunction(() => document.querySelector('#acc .pair-code')?.textContent === 'WXYZ-5678');
  await views.service.reply('pair_poll', [], { json: { status: 'ok', token: 'tok-views-1', channel: EVIL_CHANNEL, premium: true, maxSecs: 180 } });
  await page.waitForSelector('#acc .conn.ok', { timeout: 60000 });
  assert.deepEqual(await accountBox(page), {
    title: EVIL_CHANNEL, code: null, badge: { text: 'Conectado', className: 'conn ok' },
    plan: { text: 'Premium · clips de hasta 3 min', className: 'plan premium' }, buttons: ['acc-unlink'], error: null,
    pill: true, images: 1, injected: null,
  });
  assert.equal(await page.isDisabled('#storage'), false);

  await page.click('#acc-unlink');
  await page.waitForSelector('#acc-link').catch(async (e) => {
    const calls = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'cloud_unlink'));
    throw new Error(`${e}\n${JSON.stringify(calls)}\n${JSON.stringify(await views.service.requests('unlink'))}\n${views.session.programLog().slice(-3000)}`);
  });
  assert.equal((await views.service.requests('unlink')).length, 1);
  const after = await accountBox(page);
  assert.deepEqual([after.pill, after.error], [false, null]);
  assert.equal(await page.isDisabled('#storage'), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('account: the service\'s errors reach the page', { timeout: 240000 }, async () => {
  await views.service.post('/reset', {});
  const page = await openPage(views.browser, views.transport);
  await goTo(page, 'account');

  // The service refuses the pairing: the command's own text as a bad message, the button back.
  await views.service.reply('pair_start', [{ status: 500, json: {} }]);
  await page.click('#acc-link');
  const refused = await waitToast(page, (t) => t.className === 'toast bad', 'the refusal');
  assert.equal(refused.text, 'No se pudo contactar con BrivonBot: el servicio respondió HTTP 500');
  await page.waitForSelector('#acc-link:not([disabled])');

  // The code expires.
  await views.service.reply('pair_start', [pairing('EXPI-0001')]);
  await views.service.reply('pair_poll', [], { json: { status: 'expired' } });
  await page.click('#acc-link');
  await page.waitForSelector('#acc-link:not([disabled])', { timeout: 30000 });
  assert.equal((await accountBox(page)).error, 'El código caducó. Pulsa «Vincular» otra vez.');

  // Linked while the service refuses the connection: reconnecting, with the reason.
  await views.service.reply('ws', [], { status: 503 });
  await views.service.reply('pair_start', [pairing('CONN-0001')]);
  await views.service.reply('pair_poll', [], { json: { status: 'ok', token: 'tok-views-2', channel: 'canal', maxSecs: 30 } });
  await page.click('#acc-link');
  await page.waitForFunction(() => !document.getElementById('acc-error').hidden && document.querySelector('#acc .conn'), null, { timeout: 60000 });
  const lost = await accountBox(page);
  assert.deepEqual([lost.title, lost.badge, lost.pill], ['canal', { text: 'Reconectando…', className: 'conn' }, false]);
  assert.match(lost.error, /^Sin conexión con BrivonBot \(.+\)\. Reintentando…$/);

  // Connected, then unlinked by the service: the link box with the service's reason.
  await views.service.reply('ws', [], {});
  await page.waitForSelector('#acc .conn.ok', { timeout: 90000 });
  assert.equal((await accountBox(page)).error, null);
  await views.service.send([{ close: 4001 }]);
  await page.waitForSelector('#acc-link', { timeout: 30000 });
  assert.equal((await accountBox(page)).error, 'La cuenta se desvinculó desde BrivonBot.');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('keyboard and screen reader: Tab order, visible focus and named controls in both languages', { timeout: 180000 }, async () => {
  await views.service.post('/reset', {});
  const page = await openPage(views.browser, views.transport);
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.page || '');
  const outline = () => page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return `${s.outlineStyle} ${s.outlineWidth}`;
  });
  // A snapshot holds only what is shown: each part is read while its page is.
  const unnamed = async (selectors) => {
    const out = [];
    for (const selector of selectors) {
      out.push(...(await unnamedControls(page.locator(selector))).map((l) => `${selector}: ${l}`));
    }
    return out;
  };
  const NAMES = {
    es: { link: 'Vincular cuenta', reopen: 'Abrir otra vez', cancel: 'Cancelar', check: 'Buscar ahora', update: 'Actualizar a v0.3.0', model: 'Borrar' },
    en: { link: 'Link account', reopen: 'Open again', cancel: 'Cancel', check: 'Check now', update: 'Update to v0.3.0', model: 'Delete' },
  };
  // Voice commands on, with a model, so that their rows show.
  await emit(page, 'voice-changed', { ...VOICE, model_ready: true });
  await goTo(page, 'clips');
  await page.click('#voice-on');
  await page.waitForSelector('#voice-model-row', { state: 'visible' });
  for (const lang of ['es', 'en']) {
    await goTo(page, 'general');
    await page.selectOption('#lang', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await emit(page, 'voice-changed', { ...VOICE, model_ready: true, last: { heard: '', ok: true, text: 'ok', at: '' } });
    await emit(page, 'update-changed', { ...UPDATE, available: '0.3.0' });
    const names = NAMES[lang];
    await goTo(page, 'clips');
    assert.deepEqual(await unnamed(['#voice-model-row', '#voice-last-row']), [], lang);
    assert.ok(await page.getByRole('button', { name: names.model, exact: true }).isVisible());

    // From the navigation into the account box with the keyboard; linking keeps the focus in the box.
    await page.focus('#nav button[data-page="account"]');
    await page.keyboard.press('Enter');
    const order = [];
    for (let i = 0; i < 6 && (await focused()) !== 'acc-link'; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused());
    }
    // The save button takes its turn only while recording.
    assert.deepEqual(order.filter((id) => id !== 'mini-clip'), ['about', 'mini-toggle', 'upd-btn', 'acc-link'], lang);
    assert.equal(await outline(), 'solid 2px', `${lang}: visible focus`);
    assert.ok(await page.getByRole('button', { name: names.link, exact: true }).isVisible());
    await page.keyboard.press('Enter');
    await page.waitForSelector('#acc .pair-code');
    // The focus comes back with the command's answer, which may follow the event.
    await page.waitForFunction(() => document.activeElement.id === 'acc-reopen', null, { timeout: 30000 });
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'acc-cancel', lang);
    assert.equal(await outline(), 'solid 2px', `${lang}: visible focus`);
    assert.ok(await page.getByRole('button', { name: names.reopen, exact: true }).isVisible());
    assert.ok(await page.getByRole('button', { name: names.cancel, exact: true }).isVisible());
    assert.deepEqual(await unnamed(['section[data-page="account"]', '#upd-btn']), [], lang);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#acc-link', { timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e}\n${await focused()} ${JSON.stringify(await accountBox(page))} ${JSON.stringify(await calledCommands(page))}`);
    });
    assert.equal(await focused(), 'acc-link', lang);

    await goTo(page, 'about');
    await page.focus('#upd-check');
    const about = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      about.push(await focused());
    }
    assert.deepEqual(about, ['diag-copy', 'diag-open', 'site'], lang);
    assert.ok(await page.getByRole('button', { name: names.check, exact: true }).isVisible());
    assert.ok(await page.getByRole('button', { name: names.update, exact: true }).isVisible());
    assert.deepEqual(await unnamed(['section[data-page="about"]']), [], lang);
    await emit(page, 'cloud-changed', { ...UNLINKED, linked: true, connected: true, channel: 'canal' });
    await goTo(page, 'account');
    assert.deepEqual(await unnamed(['section[data-page="account"]']), [], lang);
    await emit(page, 'cloud-changed', UNLINKED);
  }
  await goTo(page, 'general');
  await page.selectOption('#lang', 'es');
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
