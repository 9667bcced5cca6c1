// The small helpers every view draws with: elements by id, escaping, the message box, icons
// and the theme.
import { ICONS } from './icons.js';
import { S } from './state.js';

export const $ = (id) => document.getElementById(id);

const dark = window.matchMedia('(prefers-color-scheme: dark)');
let toastTimer = 0;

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

export function applyTheme() {
  const setting = S ? S.theme : 'system';
  const theme = setting === 'system' ? (dark.matches ? 'dark' : 'light') : setting;
  document.documentElement.dataset.theme = theme;
  const logo = theme === 'dark' ? 'img/logo-white.png' : 'img/logo-black.png';
  $('logo').setAttribute('src', logo);
  for (const img of document.querySelectorAll('img.themed-logo')) img.setAttribute('src', logo);
}

// The "system" theme follows the desktop while the page is open.
export function followDesktopTheme() {
  dark.addEventListener('change', () => {
    if (S) applyTheme();
  });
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
