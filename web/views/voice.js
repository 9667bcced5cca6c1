// The voice rows of the Recording page: the description, the model line with its button and
// the last command, drawn from the settings, the link state and the voice state.
import { invoke } from '../bridge.js';
import { t } from '../lang.js';
import { S, cloud, voice } from '../state.js';
import { $ } from '../ui.js';

const SUB_ROWS = ['voice-model-row', 'voice-key-row', 'voice-sounds-row', 'voice-last-row'];

// [model line, button text], first matching state.
function modelTexts() {
  if (voice.downloading) {
    const progress = t('voice.model.dl', { p: voice.progress });
    return [progress, progress];
  }
  if (voice.model_ready) return [t('voice.model.ready'), t('voice.model.del')];
  if (voice.error) return [t('voice.model.err', { e: voice.error }), t('voice.model.retry')];
  return [t('voice.model.need'), t('voice.model.get')];
}

function lastText() {
  if (voice.listening) return t('voice.listening');
  if (voice.thinking) return t('voice.thinking');
  if (!S.voice_hotkey) return t('voice.needkey');
  const last = voice.last;
  if (!last) return t('voice.last.none');
  return `${last.ok ? '✅' : '❌'} ${last.text}${last.heard ? ` · «${last.heard}»` : ''}`;
}

export function renderVoice() {
  if (!S || !voice) return;
  for (const id of SUB_ROWS) $(id).hidden = !S.voice_enabled;
  let about = t('voice.d');
  if (!cloud || !cloud.linked) about = t('voice.d.unlinked');
  else if (cloud.voice_enabled === false) about = t('voice.d.off');
  $('voice-d').textContent = about;

  const [line, action] = modelTexts();
  $('voice-model-d').textContent = line;
  const button = $('voice-model-btn');
  button.textContent = action;
  button.disabled = voice.downloading;

  const last = $('voice-last');
  last.textContent = lastText();
  last.title = (voice.last && voice.last.heard) || '';
}

export function attachVoiceView() {
  $('voice-model-btn').addEventListener('click', () => {
    if (!voice) return;
    invoke(voice.model_ready ? 'voice_delete_model' : 'voice_download_model').catch(() => {});
  });
  // Attached after the settings binding, so the save goes out first: turning voice commands
  // on also fetches the one piece they still lack.
  const toggle = document.querySelector('[data-key="voice_enabled"]');
  toggle.addEventListener('change', () => {
    if (toggle.checked && voice && !voice.model_ready && !voice.downloading) {
      invoke('voice_download_model').catch(() => {});
    }
  });
}
