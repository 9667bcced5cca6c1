// The page's icons: the inner shapes of 24×24 outline drawings. The style sheet strokes them
// in the current text colour; shapes with the class "f" are filled instead. A dot is a line
// of length 0.01, which the round line caps make round.
export const ICONS = {
  home: '<path d="M3.5 10.5 12 3.5l8.5 7"/><path d="M5.5 9v11h13V9"/><path d="M10 20v-5.5h4V20"/>',
  film: '<rect x="3.5" y="3.5" width="17" height="17" rx="2"/><path d="M7.5 3.5v17M16.5 3.5v17"/>'
    + '<path d="M3.5 8h4M3.5 12h4M3.5 16h4M16.5 8h4M16.5 12h4M16.5 16h4"/>',
  video: '<rect x="2.5" y="6" width="13" height="12" rx="2.5"/><path d="m15.5 10.5 5.5-3.2v9.4l-5.5-3.2"/>',
  gear: '<path d="M18.7 10.1 21.2 10.5 21.2 13.5 18.7 13.9 18.1 15.4 19.5 17.5 17.5 19.5 15.4 18.1 13.9 18.7 '
    + '13.5 21.2 10.5 21.2 10.1 18.7 8.6 18.1 6.5 19.5 4.5 17.5 5.9 15.4 5.3 13.9 2.8 13.5 2.8 10.5 5.3 10.1 '
    + '5.9 8.6 4.5 6.5 6.5 4.5 8.6 5.9 10.1 5.3 10.5 2.8 13.5 2.8 13.9 5.3 15.4 5.9 17.5 4.5 19.5 6.5 18.1 8.6z"/>'
    + '<circle cx="12" cy="12" r="3"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5c0-4 3.4-6.5 7.5-6.5s7.5 2.5 7.5 6.5"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5"/><path d="M12 7.5h.01"/>',
  clap: '<rect x="3.5" y="10" width="17" height="10" rx="2"/><path d="m3.6 10-.6-3.2 16.2-3 .7 3.3z"/>'
    + '<path d="m8.2 5.9 2.3 3.1M13.2 5l2.3 3.1"/>',
  pause: '<rect x="6.5" y="5" width="3.5" height="14" rx="1"/><rect x="14" y="5" width="3.5" height="14" rx="1"/>',
  playf: '<path class="f" d="M8 5.6v12.8a1 1 0 0 0 1.5.9l10.1-6.4a1 1 0 0 0 0-1.8L9.5 4.7A1 1 0 0 0 8 5.6z"/>',
  pausec: '<circle cx="12" cy="12" r="9"/><path d="M10 9v6M14 9v6"/>',
  keyboard: '<rect x="2.5" y="6" width="19" height="12" rx="2"/>'
    + '<path d="M6 10h.01M9 10h.01M12 10h.01M15 10h.01M18 10h.01M6 14h.01M18 14h.01M9 14h6"/>',
  timer: '<circle cx="12" cy="13.5" r="7.5"/><path d="M12 13.5v-3.5M9.5 2.5h5M12 2.5V6M18 7.5l1.5-1.5"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4.2l2.3 2.5H19a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>'
    + '<path d="M3 10h18"/>',
  monitor: '<rect x="2.5" y="4" width="19" height="12.5" rx="2"/><path d="M12 16.5V20M8 20h8"/>',
  gauge: '<path d="M4.6 17.5a8.5 8.5 0 1 1 14.8 0"/><path d="m12 14 3.5-4.5"/><path d="M12 14h.01"/>'
    + '<path d="M7 12.5h.01M8.5 8.5h.01M12 7h.01"/>',
  sparkle: '<path d="M10 3c.6 3.7 2.4 5.4 6 6-3.6.6-5.4 2.3-6 6-.6-3.7-2.4-5.4-6-6 3.6-.6 5.4-2.3 6-6z"/>'
    + '<path d="M17.5 14.5c.3 1.7 1 2.4 2.5 2.7-1.5.3-2.2 1-2.5 2.8-.3-1.8-1-2.5-2.5-2.8 1.5-.3 2.2-1 2.5-2.7z"/>',
  cursor: '<path d="M6 3.5v15.5l4.2-4 2.8 6 2.6-1.2-2.8-5.9h5.7z"/>',
  speaker: '<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M15.5 9a4.2 4.2 0 0 1 0 6M18.2 6.3a8 8 0 0 1 0 11.4"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6"/>',
  voice: '<path d="M4 10v4M8 6.5v11M12 3.5v17M16 7.5v9M20 10.5v3"/>',
  palette: '<path d="M12 3a9 9 0 1 0 0 18c1.3 0 2-.8 2-1.8 0-1.2-1-1.6-1-2.7 0-1 .8-1.6 1.8-1.6H17a4 4 0 0 0 4-4'
    + 'C21 6.6 17 3 12 3z"/><path d="M7.5 11.5h.01M10.5 7.5h.01M15.5 8h.01"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/>'
    + '<path d="M12 3c2.4 2.5 3.7 5.5 3.7 9s-1.3 6.5-3.7 9c-2.4-2.5-3.7-5.5-3.7-9S9.6 5.5 12 3z"/>',
  power: '<path d="M12 3v8.5"/><path d="M7 6.5a7.5 7.5 0 1 0 10 0"/>',
  bell: '<path d="M6 16v-5a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  chip: '<rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5" rx=".8"/>'
    + '<path d="M9.5 2.5V6M14.5 2.5V6M9.5 18v3.5M14.5 18v3.5M2.5 9.5H6M2.5 14.5H6M18 9.5h3.5M18 14.5h3.5"/>',
  terminal: '<rect x="2.5" y="4" width="19" height="16" rx="2"/><path d="m6.5 9.5 3 2.5-3 2.5M12 15h5"/>',
  chat: '<path d="M5 4.5h14a2 2 0 0 1 2 2V15a2 2 0 0 1-2 2h-8l-5 4v-4H5a2 2 0 0 1-2-2V6.5a2 2 0 0 1 2-2z"/>'
    + '<path d="M8 11h.01M12 11h.01M16 11h.01"/>',
  upload: '<path d="M4 14.5V18a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3.5"/><path d="M12 15V4M7.5 8.5 12 4l4.5 4.5"/>',
  star: '<path d="M12 3l2.4 6.3 6.7.3-5.2 4.3 1.7 6.5-5.6-3.7-5.6 3.7 1.7-6.5-5.2-4.3 6.7-.3z"/>',
  link: '<path d="M10 13.5a4 4 0 0 0 6 .4l3-3a4 4 0 0 0-5.7-5.7l-1.7 1.7"/>'
    + '<path d="M14 10.5a4 4 0 0 0-6-.4l-3 3a4 4 0 0 0 5.7 5.7l1.7-1.7"/>',
  reveal: '<path d="M13.5 3.5h7v7M20.5 3.5l-9 9"/><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>',
};
