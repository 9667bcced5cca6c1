// Texts by key in the chosen language: the settings' language, Spanish until they are loaded.
import { I18N } from './i18n.js';
import { S } from './state.js';

export const language = () => (S ? S.language : 'es');

export function t(key, vars) {
  const table = I18N[language()] || I18N.es;
  const text = Object.hasOwn(table, key) ? table[key] : key;
  return text.replace(/\{(\w+)\}/g, (_, name) => (vars && vars[name] != null ? String(vars[name]) : ''));
}

export function applyI18n() {
  document.documentElement.lang = language();
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
}
