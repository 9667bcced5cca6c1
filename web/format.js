// How durations, sizes, times and shortcuts are written on the page.
import { language } from './lang.js';

// The Super key goes by its own name: on Linux the key with the Windows logo is Super.
const KEY_NAMES = {
  Control: 'Ctrl', Super: 'Super', Space: 'Espacio', Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[',
  BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/',
};

export function fmtDur(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) + 0.5)) || 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h === 0 ? `${m}:${s}` : `${h}:${String(m).padStart(2, '0')}:${s}`;
}

export function fmtSize(bytes) {
  const b = Number(bytes) || 0;
  return b > 1048576 ? `${(b / 1048576).toFixed(1)} MB` : `${Math.floor(b / 1024 + 0.5)} KB`;
}

export function fmtTime(text) {
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return '';
  return when.toLocaleString(language(), {
    day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
}

// "Control+Alt+KeyC" as a person reads it: "Ctrl + Alt + C".
export function fmtHotkey(text) {
  return String(text ?? '').split('+').map((piece) => (Object.hasOwn(KEY_NAMES, piece) ? KEY_NAMES[piece]
    : piece.replace(/^Key/, '').replace(/^Digit/, '').replace(/^Numpad/, 'Num '))).join(' + ');
}
