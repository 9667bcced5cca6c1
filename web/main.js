// A small page of our own until the full interface lands: it shows the recording status and
// saves a clip through the command bridge.
const { invoke } = window.global_api_object.core;
const { listen } = window.global_api_object.event;

const $ = (id) => document.getElementById(id);
let messageTimer = 0;

function showMessage(text, kind) {
  const box = $('message');
  box.textContent = text;
  box.className = `message ${kind}`;
  box.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { box.hidden = true; }, 4000);
}

function renderStatus(s) {
  $('state').textContent = s.running ? 'Grabando' : (s.starting ? 'Iniciando…' : 'Detenido');
  $('buffered').textContent = `${s.buffered_secs} s`;
  $('encoder').textContent = String(s.encoder);
  if (s.last_error) showMessage(s.last_error, 'bad');
}

async function refreshStatus() {
  try {
    renderStatus(await invoke('get_status'));
  } catch (e) {
    $('state').textContent = String(e);
  }
}

$('save').addEventListener('click', () => {
  invoke('request_clip').catch((e) => showMessage(String(e), 'bad'));
});

listen('status-changed', () => refreshStatus());
listen('clip-saving', (e) => showMessage(`Guardando ${e.payload} s…`, 'good'));
listen('clip-saved', (e) => showMessage(`Clip guardado: ${e.payload.file_name}`, 'good'));
listen('clip-error', (e) => showMessage(String(e.payload), 'bad'));

invoke('app_info').then((info) => { $('version').textContent = `v${info.version}`; }).catch(() => {});
refreshStatus();
setInterval(refreshStatus, 1000);
document.documentElement.dataset.ready = '1';
