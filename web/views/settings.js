// The Recording and General pages: controls bound to settings keys, saving, shortcut capture,
// the clips folder, the monitor and microphone choices and the buffer's disk estimate.
import { invoke } from '../bridge.js';
import { fmtHotkey } from '../format.js';
import { t } from '../lang.js';
import { S, cloud, mics, monitors, set } from '../state.js';
import { $, toast } from '../ui.js';

const MODIFIER_KEYS = ['Control', 'Alt', 'Shift', 'Meta'];
// WebKitGTK names the Super key "Super" with the code "OSLeft" or "OSRight", and sets no meta
// flag on the keys pressed while it is held: the capture follows that key's own presses and
// releases instead. The key name "Meta" alone says nothing: X's default keymap makes Shift+Alt
// the Meta key, which WebKitGTK reports as "Meta" with the code "AltLeft", so an Alt key never
// counts as Super whatever name it reports.
const isSuperKey = (e) => /^(OS|Meta)(Left|Right)$/.test(e.code)
  || ((e.key === 'Super' || e.key === 'OS') && !/^Alt/.test(e.code));
// The modifiers of a shortcut text, in the order the native side expects them. The same keymap
// puts Meta on Alt's modifier, so a meta flag that comes with Alt may be Alt itself; a Super key
// held with Alt is known from its own press.
const MODIFIERS = [
  ['Control', (e) => e.ctrlKey],
  ['Alt', (e) => e.altKey],
  ['Shift', (e) => e.shiftKey],
  ['Super', (e, superHeld) => superHeld || (e.metaKey && !e.altKey)],
];
const SHORTCUT_BUTTONS = [
  [['hotkey', 'k-save', 'mk-save'], 'hotkey'],
  [['pause-hotkey', 'k-pause', 'mk-pause'], 'pause_hotkey'],
  [['voice-hotkey'], 'voice_hotkey'],
];
const KBPS = { low: 5000, medium: 8000, high: 12000 };

// What the segment buffer takes on disk for the current settings, in whole MB: video at the
// quality's rate (less at 30 fps or below) plus sound, over the clip and three spare segments.
export function bufferMB() {
  let kbps = Object.hasOwn(KBPS, S.quality) ? KBPS[S.quality] : 12000;
  if (S.fps <= 30) kbps = (kbps * 6) / 10;
  return Math.floor(((kbps + 160) * (S.clip_secs + 6)) / 8 / 1000 + 0.5);
}

// ---------------------------------------------------------------- saving

// The full redraw from S (controls, theme, texts, every view) belongs to the page shell, which
// hands it over when it attaches this view.
let fillSettings = () => {};

// Saves go out one at a time, each merged into the settings the previous one left, so a quick
// second change can neither be sent from stale settings nor be overwritten by an older answer.
let saveQueue = Promise.resolve();
let pendingSaves = 0;

export function save(patch) {
  pendingSaves++;
  saveQueue = saveQueue.then(async () => {
    try {
      set.S(await invoke('save_settings', { new: { ...S, ...patch } }));
    } catch (e) {
      toast(String(e), 'bad');
    }
    pendingSaves--;
    // A fill between two queued saves would show the later change undone until its answer.
    if (pendingSaves === 0) fillSettings();
  });
}

// ---------------------------------------------------------------- filling

function controlValue(control) {
  if (control.classList.contains('switch')) return control.checked;
  if (control.hasAttribute('data-num')) return Number(control.value);
  return control.value;
}

// The controls and the setting texts from S (the theme, the texts and the views are the shell's).
export function fillControls() {
  for (const control of document.querySelectorAll('[data-key]')) {
    const value = S[control.dataset.key];
    if (control.classList.contains('switch')) control.checked = value === true;
    else control.value = String(value);
  }
  fillShortcutTexts();
  $('folder-path').textContent = S.clips_dir;
  $('folder-path').title = S.clips_dir;
  $('duration-d').textContent = t('duration.d', { mb: bufferMB() });
}

function fillShortcutTexts() {
  for (const [ids, key] of SHORTCUT_BUTTONS) {
    const text = key === 'voice_hotkey' && !S[key] ? t('voice.key.none') : fmtHotkey(S[key]);
    for (const id of ids) {
      if (capture && capture.button === $(id)) continue;
      $(id).textContent = text;
    }
  }
}

// Not linked: nothing can be uploaded, so the choice is locked and says why.
export function renderStorage() {
  if (!S || !cloud) return;
  const select = document.querySelector('[data-key="storage_mode"]');
  let text = t('storage.d.off');
  if (cloud.linked) {
    text = t(`storage.d.${S.storage_mode}`);
    if (!cloud.premium && S.storage_mode !== 'local') text += t('storage.d.free');
  }
  $('storage-d').textContent = text;
  select.disabled = !cloud.linked;
}

// ---------------------------------------------------------------- shortcut capture

// One capture at a time: a second one would save the same key press twice.
let capture = null;

function endCapture() {
  if (!capture) return;
  window.removeEventListener('keydown', capture.handler, true);
  window.removeEventListener('keyup', capture.release, true);
  capture.button.classList.remove('listening');
  capture = null;
}

export function captureHotkey(button, key) {
  endCapture();
  fillShortcutTexts();
  button.classList.add('listening');
  button.textContent = t('hotkey.listen');
  let superHeld = false;
  const handler = (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (isSuperKey(e)) {
      superHeld = true;
      return;
    }
    if (MODIFIER_KEYS.includes(e.key)) return;
    endCapture();
    if (e.code === 'Escape') {
      fillSettings();
      return;
    }
    const held = MODIFIERS.filter(([, isHeld]) => isHeld(e, superHeld)).map(([name]) => name);
    save({ [key]: [...held, e.code].join('+') });
  };
  const release = (e) => {
    if (isSuperKey(e)) superHeld = false;
  };
  capture = { button, handler, release };
  window.addEventListener('keydown', handler, true);
  window.addEventListener('keyup', release, true);
}

// ---------------------------------------------------------------- monitors

function monitorName(m) {
  if (m.name === 'Pantalla integrada') return t('mon.integrated');
  if (m.name === 'Monitor') return t('mon.generic');
  return String(m.name);
}

function cut(text, max) {
  return text.length > max ? `${text.slice(0, max - 1).trimEnd()}…` : text;
}

export function renderMonitors() {
  const select = $('monitor-sel');
  if (!select || !S) return;
  const device = S.monitor_device;
  const current = monitors.find((m) => m.device === device)
    || (!device ? monitors.find((m) => m.index === S.monitor) : undefined);
  const options = monitors.map((m) => {
    const name = monitorName(m);
    const option = new Option(`${m.index + 1} · ${cut(name, 22)}`, m.device);
    option.title = `${name} · ${m.width}×${m.height}`;
    return option;
  });
  if (device && !current) {
    const missing = new Option(`${device.slice(device.lastIndexOf('\\') + 1)} · ${t('mon.missing')}`, device);
    missing.disabled = true;
    options.push(missing);
  }
  select.replaceChildren(...options);
  select.value = current ? current.device : device;
  if (!current && !device) select.selectedIndex = -1;

  const shown = current || monitors.find((m) => m.primary);
  let line = t('monitor.d');
  if (shown) {
    line = `${monitorName(shown)} · ${shown.width}×${shown.height}`;
    if (shown.primary) line += ` · ${t('mon.primary.long')}`;
  }
  $('monitor-d').textContent = line;
  select.title = shown ? monitorName(shown) : '';
}

export async function loadMonitors() {
  set.monitors(await invoke('list_monitors').catch(() => []));
  renderMonitors();
}

// ---------------------------------------------------------------- microphones

export function renderMics() {
  if (!S) return;
  $('mic-opts').hidden = !S.mic;
  $('mic-vol-row').hidden = !S.mic;
  const fallback = mics.find((m) => m.default);
  const first = new Option(t('mic.default.short'), '');
  first.title = fallback ? fallback.name : '';
  const options = [first, ...mics.map((m) => {
    const option = new Option(cut(String(m.name), 28), m.name);
    option.title = m.name;
    return option;
  })];
  const present = mics.some((m) => m.name === S.mic_device);
  if (S.mic_device && !present) {
    const missing = new Option(`${S.mic_device} · ${t('mon.missing')}`, S.mic_device);
    missing.disabled = true;
    options.push(missing);
  }
  const select = $('mic-sel');
  select.replaceChildren(...options);
  select.value = S.mic_device;
  const used = S.mic_device && present ? S.mic_device : fallback && fallback.name;
  $('mic-d').textContent = used ? t('mic.using', { name: used }) : t('mic.which.d');
  select.title = used || '';
  const volume = S.mic_volume ?? 100;
  $('mic-vol').value = String(volume);
  $('mic-vol-tx').textContent = `${volume} %`;
}

export async function loadMics() {
  set.mics(await invoke('list_mics').catch(() => []));
  renderMics();
}

// ---------------------------------------------------------------- handlers

export function attachSettingsHandlers(fill) {
  fillSettings = fill;
  for (const control of document.querySelectorAll('[data-key]')) {
    control.addEventListener('change', () => {
      if (S) save({ [control.dataset.key]: controlValue(control) });
    });
  }
  for (const button of document.querySelectorAll('[data-hk]')) {
    button.addEventListener('click', () => {
      if (S) captureHotkey(button, button.dataset.hk);
    });
  }
  // One folder dialog at a time: the button waits for the dialog's answer. Disabling the
  // focused button drops the focus, so it gets it back.
  const folderButton = $('folder-change');
  folderButton.addEventListener('click', async () => {
    const refocus = document.activeElement === folderButton;
    folderButton.disabled = true;
    let dir = null;
    try {
      dir = await invoke('pick_folder');
    } catch {
      dir = null;
    }
    folderButton.disabled = false;
    if (refocus) folderButton.focus();
    if (dir) save({ clips_dir: dir });
  });
  $('monitor-sel').addEventListener('change', () => {
    const chosen = monitors.find((m) => m.device === $('monitor-sel').value);
    if (chosen && S) save({ monitor_device: chosen.device, monitor: chosen.index });
  });
  $('mic-sel').addEventListener('change', () => {
    if (S) save({ mic_device: $('mic-sel').value });
  });
  const volume = $('mic-vol');
  volume.addEventListener('input', () => { $('mic-vol-tx').textContent = `${volume.value} %`; });
  volume.addEventListener('change', () => {
    if (S) save({ mic_volume: Number(volume.value) });
  });
  window.addEventListener('focus', () => {
    if (document.querySelector('section.page.active').dataset.page === 'clips') loadMonitors();
  });
}
