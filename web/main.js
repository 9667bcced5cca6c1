// The page's shell: its state, the start-up sequence, page switching, the shared helpers (texts,
// escaping, formatters, theme, icons, message box) and the event subscriptions. The views draw
// themselves (views/*.js); this file tells them when.
//
// The page talks to the program only through global_api_object: commands by name, answers
// as JSON or a plain error text, and events. Everything it shows is replaced wholesale from
// command answers and event payloads; the page itself stores nothing.
import { I18N } from './i18n.js';
import { ICONS } from './icons.js';
import {
  attachSettingsHandlers, fillControls, loadMics, loadMonitors, renderMics, renderMonitors, renderStorage,
} from './views/settings.js';
import {
  attachStatusHandlers, fillTiles, loadClips, onClipError, onClipNotePlan, onClipSaved, onClipSaving, onClipUploading,
  refresh, renderClips, renderPill, renderStatus,
} from './views/status.js';

export { fmtHotkey } from './views/settings.js';

export const { invoke } = window.global_api_object.core;
const { listen } = window.global_api_object.event;

export const $ = (id) => document.getElementById(id);

// Exported bindings are live: a test that imports this module reads the current values.
export let S = null;
export let status = null;
export let saving = false;
export let clips = [];
export let lastSavedPath = null;
export let cloud = null;
export let voice = null;
export let monitors = [];
export let mics = [];
export let upd = null;

// The views replace the page state only through these, so each binding above stays the one copy.
export const set = {
  S: (v) => { S = v; },
  status: (v) => { status = v; },
  saving: (v) => { saving = v; },
  clips: (v) => { clips = v; },
  lastSavedPath: (v) => { lastSavedPath = v; },
  monitors: (v) => { monitors = v; },
  mics: (v) => { mics = v; },
};

const dark = window.matchMedia('(prefers-color-scheme: dark)');
let toastTimer = 0;

const SITE = 'https://brivonbot.com';
const PAGES = ['home', 'library', 'clips', 'general', 'account', 'about'];

// ---------------------------------------------------------------- shared helpers

const language = () => (S ? S.language : 'es');

export function t(key, vars) {
  const table = I18N[language()] || I18N.es;
  const text = Object.hasOwn(table, key) ? table[key] : key;
  return text.replace(/\{(\w+)\}/g, (_, name) => (vars && vars[name] != null ? String(vars[name]) : ''));
}

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

export function toast(message, kind = '') {
  const box = $('toast');
  box.textContent = String(message);
  box.className = kind ? `toast ${kind}` : 'toast';
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 4000);
}

export function fmtDur(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) + 0.5)) || 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h === 0 ? `${m}:${s}` : `${h}:${String(m).padStart(2, '0')}:${s}`;
}

export function fmtSize(bytes) {
  const b = Number(bytes) || 0;
  return b > 1048576 ? `${(b / 1048576).toFixed(1)} MB` : `${Math.floor(b / 1024 + 0.5)} KB`;
}

export function fmtTime(text) {
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return '';
  return when.toLocaleString(language(), {
    day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
}

export function applyTheme() {
  const setting = S ? S.theme : 'system';
  const theme = setting === 'system' ? (dark.matches ? 'dark' : 'light') : setting;
  document.documentElement.dataset.theme = theme;
  const logo = theme === 'dark' ? 'img/logo-white.png' : 'img/logo-black.png';
  $('logo').setAttribute('src', logo);
  for (const img of document.querySelectorAll('img.themed-logo')) img.setAttribute('src', logo);
}

export function applyI18n() {
  document.documentElement.lang = language();
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
}

export function icon(name) {
  const shapes = Object.hasOwn(ICONS, name) ? ICONS[name] : '';
  return `<svg viewBox="0 0 24 24" aria-hidden="true">${shapes}</svg>`;
}

export function paintIcons(root = document) {
  for (const el of root.querySelectorAll('.ic[data-ic]')) {
    if (el.dataset.painted === el.dataset.ic) continue;
    el.innerHTML = icon(el.dataset.ic);
    el.dataset.painted = el.dataset.ic;
  }
}

// Changes an icon by name; painting skips it when the name is the same.
export function setIcon(el, name) {
  el.dataset.ic = name;
  paintIcons(el.parentElement);
}

export function goTo(page) {
  for (const b of document.querySelectorAll('#nav button')) b.classList.toggle('active', b.dataset.page === page);
  for (const s of document.querySelectorAll('section.page')) s.classList.toggle('active', s.dataset.page === page);
  document.querySelector('main').scrollTop = 0;
  if (page === 'library' || page === 'home') loadClips();
  if (page === 'clips') {
    loadMonitors();
    loadMics();
  }
}

// ---------------------------------------------------------------- views of the account, voice and updates

function renderCloud() {
  if (!S || !cloud) return;
  const box = $('acc');
  const logo = esc($('logo').getAttribute('src'));
  let body;
  if (cloud.linked) {
    const state = cloud.connected ? `<span class="conn ok"><i></i>${esc(t('acc.on'))}</span>`
      : `<span class="conn"><i></i>${esc(t('acc.reconnecting'))}</span>`;
    const plan = cloud.premium ? `<span class="premium">${esc(t('acc.premium'))}</span>` : esc(t('acc.free'));
    body = `<h3>${esc(cloud.channel)}</h3><p>${state} · ${plan}</p><p class="hint">${esc(t('acc.ready'))}</p>
      <div class="pair-btns"><button type="button" class="btn ghost" data-act="unlink"><span>${esc(t('acc.unlink'))}</span></button></div>`;
  } else if (cloud.user_code) {
    body = `<h3>${esc(t('acc.code'))}</h3><p>${esc(t('acc.code.d'))}</p><div class="pair-code">${esc(cloud.user_code)}</div>
      <div class="pair-btns"><button type="button" class="btn" data-act="reopen"><span>${esc(t('acc.reopen'))}</span></button>
      <button type="button" class="btn ghost" data-act="cancel"><span>${esc(t('cancel'))}</span></button></div>`;
  } else {
    body = `<h3 data-i18n="acc.link">${esc(t('acc.link'))}</h3><p data-i18n="acc.link.d">${esc(t('acc.link.d'))}</p>
      <div class="pair-btns"><button type="button" id="acc-link" class="btn accent lg" data-act="link"><span class="ic" data-ic="link"></span><span data-i18n="acc.btn">${esc(t('acc.btn'))}</span></button></div>`;
  }
  box.innerHTML = `<img class="themed-logo" src="${logo}" alt=""><div class="promo-txt">${body}</div>`;
  paintIcons(box);
  $('acc-error').hidden = !cloud.last_error;
  $('acc-error').textContent = cloud.last_error || '';
  renderStorage();
  $('hero-cloud').hidden = !(cloud.linked && cloud.connected);
  renderPill();
}

function renderVoice() {
  if (!S || !voice) return;
  const linked = cloud && cloud.linked;
  $('voice-d').textContent = !linked ? t('voice.d.unlinked') : cloud.voice_enabled ? t('voice.d') : t('voice.d.off');
  let model = t('voice.model.need');
  if (voice.downloading) model = t('voice.model.dl', { p: Math.round(voice.progress) });
  else if (voice.error) model = t('voice.model.err', { e: voice.error });
  else if (voice.model_ready) model = t('voice.model.ready');
  $('voice-model-d').textContent = model;
  $('voice-get').hidden = voice.model_ready;
  $('voice-get').disabled = voice.downloading;
  $('voice-get-tx').textContent = voice.error ? t('voice.model.retry') : t('voice.model.get');
  $('voice-del').hidden = !voice.model_ready;
  let last = t('voice.last.none');
  if (voice.listening) last = t('voice.listening');
  else if (voice.thinking) last = t('voice.thinking');
  else if (voice.last) last = `${voice.last.ok ? '✅' : '❌'} «${voice.last.heard}»${voice.last.text ? ` → ${voice.last.text}` : ''}`;
  $('voice-last').textContent = last;
}

function renderUpdate() {
  if (!S || !upd) return;
  const button = $('upd-btn');
  button.hidden = !upd.available || upd.installing;
  if (upd.available) {
    $('upd-btn-tx').textContent = upd.progress != null
      ? t('upd.btn.dl', { p: Math.round(upd.progress) }) : t('upd.btn', { v: upd.available });
  }
  let line = t('upd.auto');
  if (upd.installing) line = t('upd.installing');
  else if (upd.progress != null) line = t('upd.downloading', { v: upd.available, p: Math.round(upd.progress) });
  else if (upd.checking) line = t('upd.checking');
  else if (upd.error) line = t('upd.err', { e: upd.error });
  else if (upd.available) line = t('upd.available', { v: upd.available });
  else if (upd.last_check) line = t('upd.uptodate', { v: upd.current });
  $('ab-update').textContent = line;
  $('upd-check').disabled = upd.checking || upd.installing;
  $('upd-check-tx').textContent = upd.checking ? t('upd.checking') : t('upd.check');
}

// Every control from S, then the theme, the texts and every view; after start-up and every save.
export function fillSettings() {
  fillControls();
  applyTheme();
  applyI18n();
  fillTiles();
  renderStatus();
  renderClips();
  renderCloud();
  renderUpdate();
  renderMonitors();
  renderMics();
  renderVoice();
}

// ---------------------------------------------------------------- handlers

// Action buttons of the account, voice and about views that only send their command; their
// answers are not shown.
const ACTIONS = [['diag-open', 'open_logs'], ['upd-check', 'check_update'], ['voice-get', 'voice_download_model'],
  ['voice-del', 'voice_delete_model']];

function onAccountAction(e) {
  const act = (e.target.closest('[data-act]') || {}).dataset?.act;
  if (act === 'link') {
    invoke('cloud_link').then((c) => { cloud = c; renderCloud(); renderVoice(); }, (err) => toast(String(err), 'bad'));
  } else if (act === 'cancel') {
    invoke('cloud_link_cancel').catch(() => {});
  } else if (act === 'unlink') {
    invoke('cloud_unlink').catch(() => {});
  } else if (act === 'reopen' && cloud && cloud.verify_url) {
    invoke('open_url', { url: cloud.verify_url }).catch(() => {});
  }
}

function attachHandlers() {
  $('nav').addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (button && PAGES.includes(button.dataset.page)) goTo(button.dataset.page);
  });
  $('see-all').addEventListener('click', () => goTo('library'));
  for (const [id, command] of ACTIONS) $(id).addEventListener('click', () => invoke(command).catch(() => {}));
  $('upd-btn').addEventListener('click', () => {
    invoke('install_update').catch((e) => toast(t('upd.err', { e }), 'bad'));
  });
  $('diag-copy').addEventListener('click', () => {
    invoke('copy_diagnostics').then(() => toast(t('diag.copied'), 'good'), (e) => toast(String(e), 'bad'));
  });
  $('site').addEventListener('click', () => invoke('open_url', { url: SITE }).catch(() => {}));
  $('acc').addEventListener('click', onAccountAction);
  attachStatusHandlers();
  attachSettingsHandlers();
}

function subscribe() {
  listen('status-changed', () => refresh());
  listen('clip-saving', () => onClipSaving());
  listen('clip-uploading', () => onClipUploading());
  listen('clip-saved', (e) => onClipSaved(e.payload));
  listen('clip-error', (e) => onClipError(e.payload));
  listen('clip-note-plan', (e) => onClipNotePlan(e.payload));
  listen('cloud-changed', (e) => {
    cloud = e.payload;
    renderCloud();
    renderVoice();
  });
  listen('voice-changed', (e) => {
    voice = e.payload;
    renderVoice();
  });
  listen('update-changed', (e) => {
    upd = e.payload;
    renderUpdate();
  });
  listen('update-none', () => toast(t('upd.none')));
  dark.addEventListener('change', () => {
    if (S) applyTheme();
  });
}

// ---------------------------------------------------------------- start-up

async function start() {
  paintIcons();
  try {
    S = await invoke('get_settings');
    const info = await invoke('app_info');
    $('ab-version').textContent = info.version;
    $('brand-ver').textContent = `v${info.version}`;
    $('ab-ffmpeg').textContent = info.ffmpeg;
    $('ab-ffmpeg').title = info.ffmpeg;
    cloud = await invoke('get_cloud');
    voice = await invoke('get_voice');
    upd = await invoke('get_update');
  } catch (e) {
    // The page stays as the document wrote it, in Spanish and with nothing to save; no poll.
    console.error('start-up stopped:', e);
    return;
  }
  monitors = await invoke('list_monitors').catch(() => []);
  mics = await invoke('list_mics').catch(() => []);
  fillSettings();
  await refresh();
  const firstClips = loadClips();
  setInterval(refresh, 1000);
  await firstClips;
  // Everything is on screen: tests wait for this mark, the start-up benchmark for the line.
  document.documentElement.dataset.ready = '1';
  console.info('BrivonClips: página lista');
}

attachHandlers();
subscribe();
start();
