// The page's shell: its state, the start-up sequence, page switching, the shared helpers (texts,
// escaping, formatters, theme, icons, message box) and the event subscriptions. The views draw
// themselves (views/*.js); this file tells them when.
//
// The page talks to the program only through global_api_object: commands by name, answers
// as JSON or a plain error text, and events. Everything it shows is replaced wholesale from
// command answers and event payloads; the page itself stores nothing.
import { I18N } from './i18n.js';
import { ICONS } from './icons.js';
import { attachAboutView, renderUpdate } from './views/about.js';
import { attachAccountView, renderCloud } from './views/account.js';
import {
  attachSettingsHandlers, fillControls, loadMics, loadMonitors, renderMics, renderMonitors,
} from './views/settings.js';
import {
  attachStatusHandlers, fillTiles, loadClips, onClipError, onClipNotePlan, onClipSaved, onClipSaving, onClipUploading,
  refresh, renderClips, renderStatus,
} from './views/status.js';
import { attachVoiceView, renderVoice } from './views/voice.js';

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
  cloud: (v) => { cloud = v; },
};

const dark = window.matchMedia('(prefers-color-scheme: dark)');
let toastTimer = 0;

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

function attachHandlers() {
  $('nav').addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (button && PAGES.includes(button.dataset.page)) goTo(button.dataset.page);
  });
  $('see-all').addEventListener('click', () => goTo('library'));
  attachStatusHandlers();
  attachSettingsHandlers();
  attachAccountView();
  attachVoiceView();
  attachAboutView();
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
  listen('update-none', () => toast(t('upd.none'), 'good'));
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
