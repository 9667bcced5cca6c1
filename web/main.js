// The page's wiring: the start-up sequence, page switching, the full redraw after the settings
// change, and the event subscriptions. The state, the bridge, the texts and the helpers live in
// the modules below the views (state.js, bridge.js, lang.js, format.js, ui.js); the views draw
// themselves (views/*.js) and this file tells them when.
//
// Everything the page shows is replaced wholesale from command answers and event payloads; the
// page itself stores nothing.
import { invoke, listen } from './bridge.js';
import { applyI18n, t } from './lang.js';
import { set } from './state.js';
import { $, applyTheme, followDesktopTheme, paintIcons, toast } from './ui.js';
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

const PAGES = ['home', 'library', 'clips', 'general', 'account', 'about'];

function goTo(page) {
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
function fillSettings() {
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
  attachSettingsHandlers(fillSettings);
  attachAccountView();
  attachVoiceView();
  attachAboutView();
}

function subscribe() {
  listen('status-changed', () => refresh());
  listen('clip-saving', (e) => onClipSaving(e.payload));
  listen('clip-uploading', () => onClipUploading());
  listen('clip-saved', (e) => onClipSaved(e.payload));
  listen('clip-error', (e) => onClipError(e.payload));
  listen('clip-note-plan', (e) => onClipNotePlan(e.payload));
  listen('cloud-changed', (e) => {
    set.cloud(e.payload);
    renderCloud();
    renderVoice();
  });
  listen('voice-changed', (e) => {
    set.voice(e.payload);
    renderVoice();
  });
  listen('update-changed', (e) => {
    set.upd(e.payload);
    renderUpdate();
  });
  listen('update-none', () => toast(t('upd.none'), 'good'));
  followDesktopTheme();
}

// ---------------------------------------------------------------- start-up

async function start() {
  paintIcons();
  try {
    set.S(await invoke('get_settings'));
    const info = await invoke('app_info');
    $('ab-version').textContent = info.version;
    $('brand-ver').textContent = `v${info.version}`;
    $('ab-ffmpeg').textContent = info.ffmpeg;
    $('ab-ffmpeg').title = info.ffmpeg;
    set.cloud(await invoke('get_cloud'));
    set.voice(await invoke('get_voice'));
    set.upd(await invoke('get_update'));
  } catch (e) {
    // The page stays as the document wrote it, in Spanish and with nothing to save; no poll.
    console.error('start-up stopped:', e);
    return;
  }
  set.monitors(await invoke('list_monitors').catch(() => []));
  set.mics(await invoke('list_mics').catch(() => []));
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
