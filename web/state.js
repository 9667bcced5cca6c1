// The page's state: what the program last answered or sent, each value replaced wholesale and
// never edited in place. Importers read the live bindings; every change goes through `set`, so
// each binding has one writer path and one copy.
export let S = null;
export let status = null;
export let saving = false;
export let clips = [];
export let lastSavedPath = null;
export let cloud = null;
export let voice = null;
export let monitors = [];
export let mics = [];
export let upd = null;

export const set = {
  S: (v) => { S = v; },
  status: (v) => { status = v; },
  saving: (v) => { saving = v; },
  clips: (v) => { clips = v; },
  lastSavedPath: (v) => { lastSavedPath = v; },
  cloud: (v) => { cloud = v; },
  voice: (v) => { voice = v; },
  monitors: (v) => { monitors = v; },
  mics: (v) => { mics = v; },
  upd: (v) => { upd = v; },
};
