// The About page and the sidebar's update button: the update line and its two buttons drawn
// from the updater's state, the diagnostics buttons and the service's web site.
import { invoke } from '../bridge.js';
import { t } from '../lang.js';
import { S, upd } from '../state.js';
import { $, toast } from '../ui.js';

// The service's web site, as the site button names it.
const SITE_HOST = 'brivonbot.com';
const TOAST_CUT = 200;

export function renderUpdate() {
  if (!upd || !S) return;
  const v = upd.available || upd.current;
  const downloading = upd.progress !== null && upd.progress !== undefined;
  let line;
  if (upd.installing) line = t('upd.installing');
  else if (downloading) line = t('upd.downloading', { v, p: upd.progress });
  else if (upd.checking) line = t('upd.checking');
  else if (upd.available) line = t('upd.available', { v });
  else if (upd.error) line = t('upd.err', { e: upd.error });
  else line = `${t('upd.uptodate', { v: upd.current })} ${t('upd.auto')}`;
  $('ab-update').textContent = line;
  $('upd-check').disabled = upd.checking || downloading || upd.installing;

  const button = $('upd-btn');
  button.hidden = !upd.available;
  button.disabled = downloading || upd.installing;
  let label = t('upd.btn', { v });
  if (upd.installing) label = t('upd.installing');
  else if (downloading) label = t('upd.btn.dl', { p: upd.progress });
  $('upd-btn-tx').textContent = label;
}

function install() {
  $('upd-btn').disabled = true;
  // A success ends the program; null means an install already runs and its events draw the button.
  invoke('install_update').catch((e) => {
    toast(t('upd.err', { e }), 'bad');
    renderUpdate();
  });
}

async function copyDiagnostics() {
  let text;
  try {
    text = String(await invoke('copy_diagnostics'));
  } catch {
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // No clipboard for the page: the text itself, as much as a message holds.
    toast(text.slice(0, TOAST_CUT));
    return;
  }
  toast(t('diag.copied'), 'good');
}

export function attachAboutView() {
  $('upd-check').addEventListener('click', () => invoke('check_update').catch(() => {}));
  $('upd-btn').addEventListener('click', install);
  $('diag-copy').addEventListener('click', copyDiagnostics);
  $('diag-open').addEventListener('click', () => invoke('open_logs').catch(() => {}));
  $('site').addEventListener('click', () => invoke('open_url', { url: `https://${SITE_HOST}` }).catch(() => {}));
}
