// The recording status (sidebar card, home card, tiles), the save buttons through a clip save,
// and the clip cards of the home page and the library.
import { invoke } from '../bridge.js';
import { fmtDur, fmtHotkey, fmtSize, fmtTime } from '../format.js';
import { t } from '../lang.js';
import { S, clips, lastSavedPath, saving, set, status } from '../state.js';
import { $, paintIcons, setIcon, toast } from '../ui.js';

const SAVE_BUTTONS = ['hero-clip', 'mini-clip'];
const PLATFORMS = { kick: 'Kick', twitch: 'Twitch', youtube: 'YouTube', tiktok: 'TikTok' };
// list_clips answers with the 30 newest at most, so 30 means "30 or more".
const LIST_LIMIT = 30;
// Thumbnails come from our own FFmpeg run; anything else never reaches a style attribute.
const THUMB = /^data:image\/jpeg;base64,[A-Za-z0-9+/]+=*$/;

// A clip-error during a save (an upload that failed, the file kept) is followed by that
// save's clip-saved: its success message must not replace the error.
let saveFailed = false;
// The seconds the save under way asked for (clip-saving's payload): a clip that comes out
// shorter says so in its message, as the notification does.
let askedSecs = null;
// What the clip grids show now, to leave them alone when a reload brings the same.
let drawnClips = '';

export async function refresh() {
  let answer;
  try {
    answer = await invoke('get_status');
  } catch (e) {
    console.error('get_status:', e);
    return;
  }
  set.status(answer);
  renderStatus();
}

export async function loadClips() {
  try {
    set.clips(await invoke('list_clips'));
  } catch (e) {
    console.error('list_clips:', e);
  }
  renderClips();
}

export function renderStatus() {
  if (!status || !S) return;
  const on = status.running === true;
  const title = status.starting ? t('h.starting') : on ? t('h.on') : t('h.off');
  $('mini').classList.toggle('on', on);
  $('hero').classList.toggle('on', on);
  $('mini-title').textContent = title;
  $('hero-title').textContent = title;
  $('mini-time').textContent = on ? fmtDur(status.buffered_secs) : '';
  $('hero-sub').textContent = on ? t('h.sub.on', { total: fmtDur(status.recording_secs) })
    : status.last_error || t('h.sub.off');
  $('hero-buf').textContent = `${fmtDur(on ? status.buffered_secs : 0)} / ${fmtDur(status.max_secs)}`;
  const fill = on && status.max_secs > 0 ? `${Math.min(100, (status.buffered_secs / status.max_secs) * 100)}%` : '0';
  $('mini-fill').style.width = fill;
  $('hero-fill').style.width = fill;

  setIcon($('hero-toggle-ic'), on ? 'pause' : 'playf');
  setIcon($('mini-toggle-ic'), on ? 'pause' : 'playf');
  const tip = t(on ? 'btn.pause.tip' : 'btn.resume.tip');
  $('hero-toggle-tx').textContent = t(on ? 'btn.pause' : 'btn.resume');
  for (const id of ['hero-toggle', 'mini-toggle']) {
    $(id).title = tip;
    $(id).disabled = status.starting === true;
  }
  // The sidebar's button is only an icon: its name is the action, its tooltip the detail.
  $('mini-toggle').setAttribute('aria-label', t(on ? 'btn.pause' : 'btn.resume'));
  if (!saving) for (const id of SAVE_BUTTONS) $(id).disabled = !on;

  renderPill();
  $('t-encoder').textContent = status.encoder ?? '—';
  $('ab-encoder').textContent = status.encoder ?? t('notyet');
  const error = $('error');
  error.textContent = status.last_error || '';
  error.hidden = !status.last_error || on;
}

// Whether the pill shows at all is the account view's call; this paints what it says.
export function renderPill() {
  if (!S) return;
  const pill = $('hero-cloud');
  const paused = status != null && !status.running;
  pill.textContent = t(paused ? 'pill.paused' : 'pill.cloud');
  pill.classList.toggle('off', paused);
  pill.title = paused ? t('pill.paused.tip') : '';
}

function setLabels(text) {
  for (const id of SAVE_BUTTONS) $(id).querySelector('[data-i18n]').textContent = text;
}

export function setSaving(on) {
  set.saving(on);
  const running = status != null && status.running === true;
  for (const id of SAVE_BUTTONS) $(id).disabled = on || !running;
  setLabels(t(on ? 'saving' : 'btn.clip'));
}

// ---------------------------------------------------------------- clip-save events

export function onClipSaving(secs) {
  saveFailed = false;
  askedSecs = Number(secs) || null;
  setSaving(true);
}

export function onClipUploading() {
  setLabels(t('uploading'));
}

export function onClipError(text) {
  saveFailed = true;
  setSaving(false);
  toast(t('saved.err', { e: text }), 'bad');
  refresh();
}

// What a cut of the asked length yields: never less than 5 s, never more than the longest clip
// that the clip length setting and the plan allow now (the status's max_secs).
function cutSeconds(asked) {
  if (asked < 5) return 5;
  return status && status.max_secs > 0 ? Math.min(asked, status.max_secs) : asked;
}

// The note for a clip more than a second shorter than its cut should have been (a buffer younger
// than the request, or one with a hole), or nothing.
function shorterNote(clip) {
  if (!askedSecs || typeof clip.seconds !== 'number') return '';
  const wanted = cutSeconds(askedSecs);
  return clip.seconds + 1 < wanted ? ` ${t('saved.asked', { asked: wanted })}` : '';
}

// Only a clip that has a link was uploaded, whoever asked for it.
function savedMessage(clip, secs) {
  if (clip.by && clip.url) {
    const platform = Object.hasOwn(PLATFORMS, clip.platform) ? PLATFORMS[clip.platform] : clip.platform;
    return t('saved.chat', { by: clip.by, platform, secs });
  }
  if (clip.url) return t('saved.up', { secs });
  return t('saved', { name: clip.file_name, secs, size: fmtSize(clip.size_bytes) });
}

export function onClipSaved(entry) {
  const failed = saveFailed;
  saveFailed = false;
  setSaving(false);
  const clip = entry && typeof entry === 'object' ? entry : {};
  set.lastSavedPath(typeof clip.path === 'string' ? clip.path : null);
  const duration = Number(clip.duration);
  const secs = duration ? Math.floor(duration + 0.5) : clip.seconds;
  if (!failed) toast(savedMessage(clip, secs) + shorterNote(clip), 'good');
  askedSecs = null;
  loadClips();
  refresh();
}

// The note waits until the saved message before it has had its 4000 ms.
export function onClipNotePlan(max) {
  setTimeout(() => toast(t('note.plan', { max })), 4200);
}

// ---------------------------------------------------------------- clip cards

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

function iconButton(classes, tip, iconName) {
  const button = el('button', `btn ghost icon ${classes}`);
  button.type = 'button';
  button.title = tip;
  const ic = el('span', 'ic');
  ic.dataset.ic = iconName;
  button.append(ic);
  return button;
}

export function clipCard(entry) {
  const card = el('div', 'clip');
  card.dataset.path = entry.path;
  const hasDuration = typeof entry.duration === 'number' && entry.duration !== 0;
  const when = fmtTime(entry.created_at);

  const thumb = el('button', 'thumb');
  thumb.type = 'button';
  thumb.title = t('play');
  thumb.setAttribute('aria-label', `${t('play')} · ${when || entry.file_name}`);
  if (typeof entry.thumb === 'string' && THUMB.test(entry.thumb)) thumb.style.backgroundImage = `url("${entry.thumb}")`;
  const play = el('span', 'play');
  const playIcon = el('span', 'ic');
  playIcon.dataset.ic = 'playf';
  play.append(playIcon);
  thumb.append(play);
  if (hasDuration) thumb.append(el('span', 'badge', fmtDur(entry.duration)));
  if (entry.path === lastSavedPath) thumb.append(el('span', 'badge new', t('new')));

  const info = el('div', 'clip-info');
  const txt = el('div', 'txt');
  const time = el('b', 'path', when);
  time.title = entry.file_name;
  txt.append(time, el('small', null, [hasDuration ? fmtDur(entry.duration) : '', fmtSize(entry.size_bytes)]
    .filter(Boolean).join(' · ')));
  info.append(txt);
  if (entry.url) info.append(iconButton('copy', t('copy'), 'link'));
  info.append(iconButton('show', t('show'), 'reveal'));

  card.append(thumb, info);
  paintIcons(card);
  return card;
}

function onCardClick(e) {
  const card = e.target.closest('.clip');
  const button = e.target.closest('button');
  if (!card || !button) return;
  const entry = clips.find((c) => c.path === card.dataset.path);
  if (!entry) return;
  if (button.classList.contains('thumb')) invoke('open_clip', { path: entry.path }).catch(() => {});
  else if (button.classList.contains('show')) invoke('reveal', { path: entry.path }).catch(() => {});
  else if (button.classList.contains('copy')) {
    const url = String(entry.url);
    const copied = navigator.clipboard ? navigator.clipboard.writeText(url) : Promise.reject();
    copied.then(() => toast(t('copied'), 'good'), () => toast(url));
  }
}

export function renderClips() {
  if (!S) return;
  const key = fmtHotkey(S.hotkey);
  $('t-clips').textContent = clips.length >= LIST_LIMIT ? `${LIST_LIMIT}+` : String(clips.length);
  // Every switch to home or the library reloads the list; an unchanged one keeps the cards on
  // screen rather than making the view lay out and paint thirty pictures again.
  const drawn = JSON.stringify([S.language, key, lastSavedPath, clips]);
  if (drawn === drawnClips) return;
  drawnClips = drawn;

  const grid = $('clips');
  if (clips.length === 0) {
    const empty = el('div', 'empty-grid');
    const ic = el('span', 'ic');
    ic.dataset.ic = 'film';
    empty.append(ic, el('b', null, t('noclips')), el('small', null, t('noclips.d', { key })));
    paintIcons(empty);
    grid.replaceChildren(empty);
  } else {
    grid.replaceChildren(...clips.map(clipCard));
  }

  const last = $('hero-last');
  const latest = clips.length ? clipCard(clips[0]) : el('div', 'empty-last', t('h.nolast', { key }));
  last.replaceChildren(el('span', 'label', t('h.last')), latest);

  const recent = clips.slice(1, 9);
  $('recent-wrap').hidden = recent.length === 0;
  $('recent').replaceChildren(...recent.map(clipCard));
}

// The two home tiles that come from the settings.
export function fillTiles() {
  $('t-video').textContent = `${t(`q.${S.quality}`)} · ${S.fps} fps`;
  const sound = [S.system_audio && t('a.sys'), S.mic && t('a.mic')].filter(Boolean);
  $('t-audio').textContent = sound.length ? sound.join(' + ') : t('a.none');
}

export function attachStatusHandlers() {
  for (const id of SAVE_BUTTONS) $(id).addEventListener('click', () => invoke('request_clip').catch(() => {}));
  for (const id of ['hero-toggle', 'mini-toggle']) {
    $(id).addEventListener('click', () => invoke('toggle_recording').catch(() => {}));
  }
  $('open-folder').addEventListener('click', () => invoke('reveal', {}).catch(() => {}));
  for (const id of ['clips', 'recent', 'hero-last']) $(id).addEventListener('click', onCardClick);
}
