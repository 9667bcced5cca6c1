// The page: its state, the start-up sequence, page switching, the shared helpers (texts,
// escaping, formatters, theme, icons, message box) and the views' drawing.
//
// The page talks to the program only through global_api_object: commands by name, answers
// as JSON or a plain error text, and events. Everything it shows is replaced wholesale from
// command answers and event payloads; the page itself stores nothing.
import { I18N } from './i18n.js';
import { ICONS } from './icons.js';

const { invoke } = window.global_api_object.core;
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

// "Control+Alt+KeyC" as a person reads it: "Ctrl+Alt+C".
export function fmtHotkey(code) {
  if (!code) return '';
  return String(code).split('+')
    .map((part) => (part === 'Control' ? 'Ctrl' : part.replace(/^(Key|Digit)(?=.$)/, '')))
    .join('+');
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
function setIcon(el, name) {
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

// ---------------------------------------------------------------- loading

async function refresh() {
  try {
    status = await invoke('get_status');
  } catch (e) {
    console.error('get_status:', e);
    return;
  }
  renderStatus();
}

async function loadClips() {
  try {
    clips = await invoke('list_clips');
  } catch (e) {
    console.error('list_clips:', e);
    return;
  }
  renderClips();
}

async function loadMonitors() {
  monitors = await invoke('list_monitors').catch(() => []);
  renderMonitors();
}

async function loadMics() {
  mics = await invoke('list_mics').catch(() => []);
  renderMics();
}

async function save(patch) {
  try {
    S = await invoke('save_settings', { new: { ...S, ...patch } });
  } catch (e) {
    toast(String(e), 'bad');
  }
  fillSettings();
}

// ---------------------------------------------------------------- views

function setSaving(on) {
  saving = on;
  for (const id of ['mini-clip', 'hero-clip']) {
    const label = $(id).querySelector('[data-i18n]');
    label.textContent = on ? t('saving') : t('btn.clip');
  }
  renderStatus();
}

function renderStatus() {
  if (!S || !status) return;
  const on = status.running;
  const title = on ? t('h.on') : status.starting ? t('h.starting') : t('h.off');
  const buffered = Math.min(status.buffered_secs, S.clip_secs);
  const fill = `${Math.round((buffered / Math.max(1, S.clip_secs)) * 100)}%`;
  $('mini').classList.toggle('on', on);
  $('hero').classList.toggle('on', on);
  $('mini-title').textContent = title;
  $('hero-title').textContent = title;
  $('mini-time').textContent = on ? fmtDur(buffered) : '';
  $('hero-sub').textContent = on ? t('h.sub.on', { total: fmtDur(status.recording_secs) }) : t('h.sub.off');
  $('hero-buf').textContent = fmtDur(buffered);
  $('mini-fill').style.width = fill;
  $('hero-fill').style.width = fill;
  for (const id of ['mini-clip', 'hero-clip']) $(id).disabled = !on || saving;
  const paused = !on && !status.starting;
  setIcon($('mini-toggle-ic'), paused ? 'playf' : 'pause');
  setIcon($('hero-toggle-ic'), paused ? 'playf' : 'pause');
  $('hero-toggle-tx').textContent = paused ? t('btn.resume') : t('btn.pause');
  const tip = paused ? t('btn.resume.tip') : t('btn.pause.tip');
  $('hero-toggle').title = tip;
  $('mini-toggle').title = tip;
  const encoder = status.encoder || t('notyet');
  $('t-encoder').textContent = encoder;
  $('ab-encoder').textContent = encoder;
  $('error').hidden = !status.last_error;
  $('error').textContent = status.last_error || '';
  const pill = $('hero-cloud');
  pill.hidden = !(cloud && cloud.linked);
  pill.classList.toggle('off', paused);
  pill.textContent = paused ? t('pill.paused') : t('pill.cloud');
  pill.title = paused ? t('pill.paused.tip') : '';
}

function clipCard(c) {
  const copy = c.url
    ? `<button type="button" class="btn icon ghost" data-act="copy" title="${esc(t('copy'))}"><span class="ic" data-ic="link"></span></button>`
    : '';
  const badgeNew = c.path === lastSavedPath ? `<span class="badge new">${esc(t('new'))}</span>` : '';
  return `<div class="clip" data-path="${esc(c.path)}">
      <div class="thumb" data-act="play" title="${esc(t('play'))}">${badgeNew}
        <span class="play"><span class="ic" data-ic="playf"></span></span>
        <span class="badge">${esc(fmtDur(c.duration || c.seconds))}</span>
      </div>
      <div class="info">
        <div class="txt"><b>${esc(c.file_name)}</b><small class="path">${esc(fmtTime(c.created_at))} · ${esc(fmtSize(c.size_bytes))}</small></div>
        ${copy}<button type="button" class="btn icon ghost" data-act="show" title="${esc(t('show'))}"><span class="ic" data-ic="reveal"></span></button>
      </div>
    </div>`;
}

const THUMB = /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/=]+$/;

function fillGrid(grid, list, empty) {
  grid.innerHTML = list.length ? list.map(clipCard).join('') : empty;
  paintIcons(grid);
  grid.querySelectorAll('.clip').forEach((card, i) => {
    const thumb = list[i].thumb;
    if (typeof thumb === 'string' && THUMB.test(thumb)) card.querySelector('.thumb').style.backgroundImage = `url("${thumb}")`;
  });
}

function renderClips() {
  if (!S) return;
  fillGrid($('clips'), clips, `<div class="empty-grid"><span class="ic" data-ic="film"></span>
    <b>${esc(t('noclips'))}</b><span>${esc(t('noclips.d', { key: fmtHotkey(S.hotkey) }))}</span></div>`);
  $('recent-wrap').hidden = clips.length === 0;
  fillGrid($('recent'), clips.slice(0, 4), '');
  const last = $('hero-last');
  last.className = clips.length ? 'last-clip' : 'last-empty';
  if (clips.length) fillGrid(last, clips.slice(0, 1), '');
  else last.textContent = t('h.nolast', { key: fmtHotkey(S.hotkey) });
  const total = clips.reduce((sum, c) => sum + (Number(c.size_bytes) || 0), 0);
  $('t-clips').textContent = clips.length ? `${clips.length} · ${fmtSize(total)}` : '0';
}

function renderMonitors() {
  if (!S) return;
  const select = $('monitor');
  select.replaceChildren(...monitors.map((m) => {
    const name = m.internal ? t('mon.integrated') : m.name || t('mon.generic');
    const label = `${name} · ${m.width}×${m.height}${m.primary ? ` (${t('mon.primary.long')})` : ''}`;
    return new Option(label, String(m.index));
  }));
  if (!monitors.some((m) => m.index === S.monitor)) {
    select.add(new Option(`${t('mon.generic')} ${S.monitor + 1} (${t('mon.missing')})`, String(S.monitor)));
  }
  select.value = String(S.monitor);
  const shown = monitors.find((m) => m.index === S.monitor);
  $('t-video').textContent = `${shown ? `${shown.width}×${shown.height} · ` : ''}${S.fps} fps`;
}

function renderMics() {
  if (!S) return;
  const select = $('mic-device');
  const first = select.options[0];
  select.replaceChildren(first, ...mics.map((m) => new Option(m.name, m.name)));
  if (S.mic_device && !mics.some((m) => m.name === S.mic_device)) select.add(new Option(S.mic_device, S.mic_device));
  select.value = S.mic_device;
  select.disabled = !S.mic;
  $('mic-vol').disabled = !S.mic;
  const used = S.mic_device || (mics.find((m) => m.default) || {}).name;
  $('mic-which-d').textContent = used ? t('mic.using', { name: used }) : t('mic.which.d');
}

// The disk the buffer takes at the chosen quality, in MB (video and sound, two spare segments).
function bufferMB() {
  const kbps = ({ high: 12000, medium: 8000, low: 5000 }[S.quality] || 12000) * (S.fps <= 30 ? 0.6 : 1) + 192;
  return Math.ceil((kbps / 8) * (S.clip_secs + 4) / 1000);
}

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
  renderStatus();
}

function renderStorage() {
  if (!S) return;
  const linked = cloud && cloud.linked;
  let text = linked ? t(`storage.d.${S.storage_mode}`) : t('storage.d.off');
  if (linked && !cloud.premium && S.storage_mode !== 'local') text += t('storage.d.free');
  $('storage-d').textContent = text;
  $('storage').disabled = !linked;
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

// Every control from S, then the theme, the texts and every view.
function fillSettings() {
  for (const [id, key] of [['k-save', 'hotkey'], ['mk-save', 'hotkey'], ['k-pause', 'pause_hotkey'],
    ['mk-pause', 'pause_hotkey'], ['hotkey', 'hotkey'], ['photkey', 'pause_hotkey']]) {
    $(id).textContent = fmtHotkey(S[key]);
  }
  const duration = $('duration');
  if (![...duration.options].some((o) => o.value === String(S.clip_secs))) {
    duration.add(new Option(`${S.clip_secs} s`, String(S.clip_secs)));
  }
  for (const [id, value] of [['duration', S.clip_secs], ['storage', S.storage_mode], ['keep', S.keep_days],
    ['fps', S.fps], ['quality', S.quality], ['theme', S.theme], ['lang', S.language]]) {
    $(id).value = String(value);
  }
  for (const [id, key] of SWITCHES) $(id).checked = S[key];
  $('folder-path').textContent = S.clips_dir;
  $('folder-path').title = S.clips_dir;
  $('mic-vol').value = String(S.mic_volume);
  $('mic-vol-v').textContent = `${S.mic_volume} %`;
  $('voice-key').textContent = S.voice_hotkey ? fmtHotkey(S.voice_hotkey) : t('voice.key.none');
  applyTheme();
  const sound = [S.system_audio && t('a.sys'), S.mic && t('a.mic')].filter(Boolean);
  $('t-audio').textContent = sound.length ? sound.join(' + ') : t('a.none');
  applyI18n();
  $('duration-d').textContent = t('duration.d', { mb: bufferMB() });
  renderMonitors();
  renderMics();
  renderStorage();
  renderStatus();
  renderClips();
  renderCloud();
  renderVoice();
  renderUpdate();
  if (saving) setSaving(true);
}

// ---------------------------------------------------------------- handlers

const SWITCHES = [['cursor', 'show_cursor'], ['sysaudio', 'system_audio'], ['mic', 'mic'],
  ['voice-on', 'voice_enabled'], ['voice-sounds', 'voice_sounds'], ['autostart', 'autostart'],
  ['sound', 'sound_on_save'], ['notif', 'notify_on_save']];
const SELECTS = [['duration', 'clip_secs', Number], ['storage', 'storage_mode', String], ['keep', 'keep_days', Number],
  ['monitor', 'monitor', Number], ['fps', 'fps', Number], ['quality', 'quality', String],
  ['theme', 'theme', String], ['lang', 'language', String], ['mic-device', 'mic_device', String]];

// Action buttons that only send their command; their answers are not shown.
const ACTIONS = [['mini-clip', 'request_clip'], ['hero-clip', 'request_clip'], ['mini-toggle', 'toggle_recording'],
  ['hero-toggle', 'toggle_recording'], ['open-folder', 'reveal'], ['diag-open', 'open_logs'],
  ['upd-check', 'check_update'], ['voice-get', 'voice_download_model'], ['voice-del', 'voice_delete_model']];

function onClipAction(e) {
  const target = e.target.closest('[data-act]');
  const card = e.target.closest('.clip');
  if (!target || !card) return;
  const entry = clips.find((c) => c.path === card.dataset.path);
  if (!entry) return;
  if (target.dataset.act === 'play') invoke('open_clip', { path: entry.path }).catch(() => {});
  if (target.dataset.act === 'show') invoke('reveal', { path: entry.path }).catch(() => {});
  if (target.dataset.act === 'copy' && entry.url) {
    navigator.clipboard.writeText(entry.url).then(() => toast(t('copied'), 'good'), () => {});
  }
}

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

function onClipSaved(entry) {
  lastSavedPath = entry && entry.path ? entry.path : null;
  setSaving(false);
  if (entry && entry.by) toast(t('saved.chat', { by: entry.by, platform: entry.platform, secs: entry.seconds }), 'good');
  else if (entry && entry.url) toast(t('saved.up', { secs: entry.seconds }), 'good');
  else if (entry) toast(t('saved', { name: entry.file_name, secs: entry.seconds, size: fmtSize(entry.size_bytes) }), 'good');
  loadClips();
  refresh();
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
  $('folder-change').addEventListener('click', () => {
    invoke('pick_folder').then((dir) => { if (dir) save({ clips_dir: dir }); }, () => {});
  });
  for (const grid of ['clips', 'recent', 'hero-last']) $(grid).addEventListener('click', onClipAction);
  $('acc').addEventListener('click', onAccountAction);
  for (const [id, key] of SWITCHES) $(id).addEventListener('change', () => S && save({ [key]: $(id).checked }));
  for (const [id, key, type] of SELECTS) $(id).addEventListener('change', () => S && save({ [key]: type($(id).value) }));
  $('mic-vol').addEventListener('input', () => { $('mic-vol-v').textContent = `${$('mic-vol').value} %`; });
  $('mic-vol').addEventListener('change', () => S && save({ mic_volume: Number($('mic-vol').value) }));
  window.addEventListener('focus', () => {
    if (document.querySelector('section.page.active').dataset.page === 'clips') loadMonitors();
  });
}

function subscribe() {
  listen('status-changed', () => refresh());
  listen('clip-saving', () => setSaving(true));
  listen('clip-uploading', () => {
    for (const id of ['mini-clip', 'hero-clip']) $(id).querySelector('[data-i18n]').textContent = t('uploading');
  });
  listen('clip-saved', (e) => onClipSaved(e.payload));
  listen('clip-error', (e) => {
    setSaving(false);
    toast(t('saved.err', { e: e.payload }), 'bad');
    refresh();
  });
  listen('clip-note-plan', (e) => setTimeout(() => toast(t('note.plan', { max: e.payload })), 4200));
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
