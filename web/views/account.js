// The account page: the box that follows the service link (not linked, pairing, linked), its
// error line, whether the home card's chat-clipping pill shows, and the storage row, whose
// choices depend on the link. The buttons only send commands and the new state arrives by
// cloud-changed; the one exception is the answer of cloud_link, which is the new link state.
import { invoke } from '../bridge.js';
import { t } from '../lang.js';
import { S, cloud, set } from '../state.js';
import { $, paintIcons, toast } from '../ui.js';
import { el } from './dom.js';
import { renderStorage } from './settings.js';
import { renderPill } from './status.js';

const button = (id, cls, text) => el('button', { type: 'button', id, class: cls }, el('span', { text }));

function linkBox() {
  return [
    el('div', { class: 'promo-txt' }, el('h3', { text: t('acc.link') }), el('p', { text: t('acc.link.d') })),
    el('div', { class: 'promo-actions' },
      el('button', { type: 'button', id: 'acc-link', class: 'btn accent lg' },
        el('span', { class: 'ic', 'data-ic': 'link' }), el('span', { text: t('acc.btn') }))),
  ];
}

function pairingBox() {
  return [
    el('div', { class: 'promo-txt' },
      el('h3', { text: t('acc.code') }),
      el('p', { text: t('acc.code.d') }),
      el('div', { class: 'pair-code', text: cloud.user_code })),
    el('div', { class: 'promo-actions' },
      button('acc-reopen', 'btn', t('acc.reopen')),
      button('acc-cancel', 'btn ghost', t('cancel'))),
  ];
}

function linkedBox() {
  const badge = el('span', { class: cloud.connected ? 'conn ok' : 'conn' }, el('i'),
    cloud.connected ? t('acc.on') : t('acc.reconnecting'));
  const plan = el('span', { class: cloud.premium ? 'plan premium' : 'plan',
    text: cloud.premium ? t('acc.premium') : t('acc.free') });
  return [
    el('div', { class: 'promo-txt' },
      el('h3', { text: cloud.channel || 'BrivonBot' }),
      el('p', {}, badge, ' · ', plan),
      el('p', { class: 'hint', text: t('acc.ready') })),
    el('div', { class: 'promo-actions' }, button('acc-unlink', 'btn ghost', t('acc.unlink'))),
  ];
}

export function renderCloud() {
  if (!S || !cloud) return;
  const box = $('acc');
  // The box is rebuilt under a keyboard user's feet: the focus stays on the same button, or on
  // the first one when the state changed.
  const focused = box.contains(document.activeElement) ? document.activeElement.id : null;
  const logo = el('img', { class: 'promo-logo themed-logo', src: $('logo').getAttribute('src'), alt: '' });
  const state = cloud.user_code ? pairingBox() : cloud.linked ? linkedBox() : linkBox();
  box.replaceChildren(logo, ...state);
  paintIcons(box);
  if (focused !== null) (box.querySelector(`button[id="${focused}"]`) || box.querySelector('button')).focus();

  // An error left from before is stale once the link works again.
  const working = cloud.linked && cloud.connected;
  const error = $('acc-error');
  error.textContent = cloud.last_error || '';
  error.hidden = !cloud.last_error || working;
  $('hero-cloud').hidden = !working;
  renderPill();
  renderStorage();
}

function link(target) {
  // Disabling the focused button drops the focus; the rebuilt box takes it back.
  const refocus = document.activeElement === target;
  target.disabled = true;
  invoke('cloud_link').then((answer) => set.cloud(answer), (e) => toast(String(e), 'bad')).then(() => {
    renderCloud();
    if (refocus) $('acc').querySelector('button').focus();
  });
}

function onAccountClick(e) {
  const target = e.target.closest('button');
  if (!target || !cloud) return;
  if (target.id === 'acc-link') link(target);
  else if (target.id === 'acc-reopen') invoke('open_url', { url: cloud.verify_url }).catch(() => {});
  else if (target.id === 'acc-cancel') invoke('cloud_link_cancel').catch(() => {});
  else if (target.id === 'acc-unlink') invoke('cloud_unlink').catch(() => {});
}

export function attachAccountView() {
  $('acc').addEventListener('click', onAccountClick);
}
