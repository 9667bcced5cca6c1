// The page's text table against the texts the program is documented to show, word for word in
// both languages (null: only the Spanish text is fixed; the English one is ours). Read straight
// from the file, so a wrong word fails here without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fmtHotkey } from '../../web/format.js';
import { I18N } from '../../web/i18n.js';

const SITE = 'brivonbot.com';

const TEXTS = [
  ['nav.home', 'Inicio', null],
  ['nav.library', 'Mis clips', null],
  ['nav.clips', 'Grabación', null],
  ['nav.general', 'General', null],
  ['nav.account', 'Cuenta BrivonBot', null],
  ['nav.about', 'Acerca de', null],
  ['hk.save', 'guardar', null],
  ['hk.pause', 'pausar', null],
  ['t.encoder', 'Codificador', null],
  ['t.video', 'Vídeo', null],
  ['t.audio', 'Audio', null],
  ['t.clips', 'Clips guardados', null],
  ['video', 'Vídeo', null],
  ['audio', 'Sonido', null],
  ['voice', 'Comandos de voz', null],
  ['onsave', 'Al guardar un clip', null],
  ["h.starting", "Iniciando…", "Starting…"],
  ["h.on", "Grabando", "Recording"],
  ["h.off", "En pausa", "Paused"],
  ["h.sub.on", "Grabando desde hace {total}", "Recording for {total}"],
  ["h.sub.off", "No se está guardando nada de la pantalla.", "Nothing on screen is being saved."],
  ["btn.clip", "Guardar clip", "Save clip"],
  ["btn.pause", "Pausar grabación", "Pause recording"],
  ["btn.resume", "Reanudar grabación", "Resume recording"],
  ["btn.pause.tip", "Deja de grabar la pantalla. Lo grabado hasta ahora se borra.", "Stops recording the screen. What was recorded so far is deleted."],
  ["btn.resume.tip", "Vuelve a grabar la pantalla.", null],
  ["saving", "Guardando…", "Saving…"],
  ["uploading", "Subiendo…", "Uploading…"],
  ["notyet", "Se detecta al empezar a grabar", "Detected when recording starts"],
  ["pill.cloud", "!clip activo", "!clip on"],
  ["pill.paused", "!clip en pausa", "!clip paused"],
  ["pill.paused.tip", "Mientras está en pausa, YouTube y TikTok no tienen clips; Kick y Twitch usan su clip propio.", "While paused, YouTube and TikTok get no clips; Kick and Twitch use their own clips."],
  ["saved", "Clip guardado: {name} ({secs} s · {size})", "Clip saved: {name} ({secs} s · {size})"],
  ["saved.up", "Clip guardado y subido a BrivonBot ({secs} s)", "Clip saved and uploaded to BrivonBot ({secs} s)"],
  ["saved.chat", "Clip de {by} en {platform} ({secs} s) subido a BrivonBot", "Clip by {by} on {platform} ({secs} s) uploaded to BrivonBot"],
  ["saved.err", "No se pudo guardar el clip: {e}", "Couldn't save the clip: {e}"],
  ["play", "Reproducir", null],
  ["show", "Mostrar en carpeta", null],
  ["copy", "Copiar enlace", null],
  ["copied", "Enlace copiado", "Link copied"],
  ["new", "Nuevo", null],
  ["h.last", "Último clip", null],
  ["h.nolast", "Aquí aparecerá tu último clip. Pulsa {key} durante una partida.", "Your latest clip will show up here. Press {key} while playing."],
  ["noclips", "Todavía no hay clips", null],
  ["noclips.d", "Pulsa {key} o «Guardar clip» y aparecerán aquí.", "Press {key} or “Save clip” and they will show up here."],
  ["q.high", "Alta", null],
  ["q.medium", "Media", null],
  ["q.low", "Baja", null],
  ["a.sys", "Equipo", null],
  ["a.mic", "Micro", null],
  ["a.none", "Sin sonido", null],
  ["hotkey.listen", "Pulsa la combinación…", "Press the combination…"],
  ["photkey.d", "Pausa o reanuda la grabación al instante, por ejemplo antes de escribir una contraseña.", "Pauses or resumes recording instantly, e.g. before typing a password."],
  ["duration.d", "Con esta calidad ocupa hasta {mb} MB de disco mientras graba.", "At this quality it uses up to {mb} MB of disk while recording."],
  ["storage.d.off", "Vincula tu cuenta de BrivonBot para poder subirlos.", "Link your BrivonBot account to upload them."],
  ["storage.d.local", "No se sube nada.", "Nothing is uploaded."],
  ["storage.d.both", "Se guardan en el PC y además se suben. Los !clip del chat se suben siempre.", "Saved on the PC and uploaded too. Chat !clip requests are always uploaded."],
  ["storage.d.cloud", "Se suben y se borran del PC al confirmar la subida. Si falla, se quedan en el PC.", "Uploaded and removed from the PC once the upload is confirmed. If it fails, they stay on the PC."],
  ["keep.d", "Libera espacio automáticamente. Solo borra clips de BrivonClips.", "Frees space automatically. Only deletes BrivonClips clips."],
  ["mon.primary.long", "pantalla principal", "main display"],
  ["mon.missing", "no conectada", "not connected"],
  ["mon.integrated", "Pantalla integrada", "Built-in display"],
  ["mon.generic", "Monitor", "Monitor"],
  ["mic.which.d", "Si lo desconectas, se usa el predeterminado del sistema.", "If it is unplugged, the system default is used."],
  ["mic.default.short", "Predeterminado", "Default"],
  ["mic.using", "Usando: {name}", "Using: {name}"],
  ["voice.d", "Mantén la tecla, espera el pitido y di por ejemplo «Brivon, cambia la categoría a Minecraft» o «Brivon, pon el título …». Funciona en Twitch y Kick.", "Hold the key, wait for the beep and say e.g. «Brivon, change the category to Minecraft» or «Brivon, set the title …». Works on Twitch and Kick."],
  ["voice.d.unlinked", "Necesita tu cuenta de BrivonBot vinculada (página Cuenta BrivonBot).", "Needs your BrivonBot account linked (BrivonBot account page)."],
  ["voice.d.off", "Están apagados en tu panel de BrivonBot (Comandos → Ya incluidos).", "They are turned off in your BrivonBot panel (Commands → Built-in)."],
  ["voice.model.need", "Se descarga una vez (148 MB). Tu voz se convierte en texto en este PC; a BrivonBot solo llega la frase.", "Downloaded once (148 MB). Your voice becomes text on this PC; only the sentence reaches BrivonBot."],
  ["voice.model.dl", "Descargando… {p}%", "Downloading… {p}%"],
  ["voice.model.err", "No se pudo descargar: {e}", "Download failed: {e}"],
  ["voice.key.d", "Mantenla pulsada mientras hablas (máx. 8 s). Mejor una tecla F que no use tu juego.", "Hold it while you speak (max 8 s). Best an F key your game does not use."],
  ["voice.key.none", "Elegir tecla", "Choose key"],
  ["voice.last.none", "Todavía ninguno.", "None yet."],
  ["voice.listening", "🎙️ Escuchando…", "🎙️ Listening…"],
  ["voice.thinking", "Entendiendo…", "Understanding…"],
  ["voice.needkey", "Elige la tecla para hablar.", "Choose the push-to-talk key."],
  ["voice.sounds.d", "Pitido al empezar y al terminar. Si OBS captura el audio del escritorio, tus espectadores también los oirán.", "A beep when it starts and ends. If OBS captures desktop audio, your viewers will hear them too."],
  ["autostart.d", "Empieza a grabar en la bandeja al encender el equipo.", "Starts recording in the tray when the computer is turned on."],
  ["acc.code", "Confirma este código en el navegador", "Confirm this code in your browser"],
  ["acc.on", "Conectado", "Connected"],
  ["acc.reconnecting", "Reconectando…", "Reconnecting…"],
  ["acc.free", "Gratis · clips de 30 s", "Free · 30 s clips"],
  ["acc.premium", "Premium · clips de hasta 3 min", "Premium · clips up to 3 min"],
  ["acc.ready", "Activa el comando !clip en tu panel de BrivonBot (sección Clips) y tus viewers podrán sacar clips desde el chat.", "Turn on the !clip command in your BrivonBot panel (Clips) and your viewers can clip from chat."],
  ["upd.checking", "Buscando…", "Checking…"],
  ["upd.uptodate", "Tienes la última versión ({v}).", "You have the latest version ({v})."],
  ["upd.downloading", "Descargando la versión {v}… {p}%", "Downloading version {v}… {p}%"],
  ["upd.available", "Hay una versión nueva ({v}). Pulsa «Actualizar» cuando quieras.", "Version {v} is available. Press «Update» whenever you want."],
  ["upd.btn.dl", "Descargando… {p}%", "Downloading… {p}%"],
  ["upd.btn", "Actualizar a v{v}", "Update to v{v}"],
  ["upd.none", "Ya tienes la última versión.", "You already have the latest version."],
  ["upd.err", "No se pudo comprobar: {e}", "Could not check: {e}"],
  ["upd.auto", "Se buscan al abrir la app y una vez al día. Nada se descarga sin que pulses «Actualizar».", "Checked on start and once a day. Nothing downloads until you press «Update»."],
  ["upd.installing", "Instalando… la app se reiniciará.", "Installing… the app will restart."],
  ["diag.d", "Si algo falla, copia el diagnóstico y envíaselo a soporte. No incluye datos personales.", "If something fails, copy the diagnostics and send them to support. No personal data included."],
  ["diag.copied", "Diagnóstico copiado. Pégalo en tu mensaje a soporte.", "Diagnostics copied. Paste them in your message to support."],
  ['acc.link', `Vincular con ${SITE}`, `Link with ${SITE}`],
  ['acc.code.d', `Se abrió ${SITE}. Comprueba que el código coincide y pulsa «Vincular mi cuenta».`,
    `${SITE} opened. Check that the code matches and press “Link my account”.`],
  // The note after a saved clip that came out shorter than asked, as the notification writes it.
  ['saved.asked', '(de {asked} s pedidos)', '(of {asked} s asked)'],
];

// How each piece of a shortcut is shown, the same in both languages: [code name, shown as].
const KEY_NAMES = [
  ['Control', 'Ctrl'],
  // Documented as "Win": on Linux that names another system's key, and the key is Super here.
  ['Super', 'Super'],
  ['Space', 'Espacio'], ['Backquote', '`'], ['Minus', '-'], ['Equal', '='], ['BracketLeft', '['], ['BracketRight', ']'],
  ['Backslash', '\\'], ['Semicolon', ';'], ['Quote', "'"], ['Comma', ','], ['Period', '.'], ['Slash', '/'],
];

test('every documented text of the page stands word for word in both languages', () => {
  const wrong = [];
  for (const [key, es, en] of TEXTS) {
    if (I18N.es[key] !== es) wrong.push(`es ${key}: ${JSON.stringify(I18N.es[key])}, not ${JSON.stringify(es)}`);
    if (en !== null && I18N.en[key] !== en) wrong.push(`en ${key}: ${JSON.stringify(I18N.en[key])}, not ${JSON.stringify(en)}`);
  }
  assert.deepEqual(wrong, []);
});

test('shortcut pieces are shown by the documented names and rules', () => {
  assert.deepEqual(KEY_NAMES.map(([code]) => fmtHotkey(code)), KEY_NAMES.map(([, shown]) => shown));
  assert.deepEqual(['Control+Alt+KeyC', 'Alt+Shift+Super+Digit1', 'Control+Numpad5', 'F9', 'ArrowUp', 'Shift+NumpadAdd'].map(fmtHotkey),
    ['Ctrl + Alt + C', 'Alt + Shift + Super + 1', 'Ctrl + Num 5', 'F9', 'ArrowUp', 'Shift + Num Add']);
});

test('no text of the page names Windows', () => {
  const found = ['es', 'en'].flatMap((lang) => Object.entries(I18N[lang])
    .filter(([, text]) => /\bWin(dows)?\b/.test(text)).map(([key]) => `${lang} ${key}`));
  assert.deepEqual(found, []);
});
