// The page's global object `global_api_object`, injected at document start into our own pages
// only (the program builds this file into itself). Calls go to the "core" script message
// handler as {cmd, args: <JSON text>, bytes}; the answer is "o<JSON>" or "e<error text>", so a
// failed command rejects with its plain text. Events arrive through __brivon_emit(name, <JSON
// text>). The browser tests install the same script over their test transport.
(function () {
  'use strict';
  if (window.global_api_object) return;
  const handler = window.webkit.messageHandlers.core;
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let message;
      try {
        const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        const text = bytes ? 'null' : JSON.stringify(args === undefined ? {} : args);
        message = JSON.stringify({ cmd: String(cmd), args: text === undefined ? 'null' : text, bytes });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      handler.postMessage(message).then((answer) => {
        if (typeof answer !== 'string' || answer.length === 0) reject('invalid answer');
        else if (answer[0] === 'o') resolve(JSON.parse(answer.slice(1)));
        else reject(answer.slice(1));
      }, (e) => reject(String(e && e.message ? e.message : e)));
    });
  }

  function listen(event, callback) {
    const id = nextId++;
    let forEvent = listeners.get(event);
    if (!forEvent) listeners.set(event, (forEvent = new Map()));
    forEvent.set(id, callback);
    return Promise.resolve(() => {
      const current = listeners.get(event);
      if (current) current.delete(id);
    });
  }

  function emit(event, payloadText) {
    const forEvent = listeners.get(event);
    if (!forEvent || forEvent.size === 0) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const [id, callback] of Array.from(forEvent)) {
      try { callback({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  // The facilities' page objects: present, but their commands are not granted to the page.
  function facility(family, commands) {
    const object = {};
    for (const c of commands) object[c] = (args) => invoke(`plugin:${family}|${c}`, args);
    return Object.freeze(object);
  }

  const api = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    autostart: facility('autostart', ['enable', 'disable', 'is_enabled']),
    dialog: facility('dialog', ['open', 'save', 'message']),
    globalShortcut: facility('global-shortcut', ['register', 'unregister', 'is_registered']),
    notification: facility('notification', ['notify', 'is_permission_granted', 'request_permission']),
    updater: facility('updater', ['check', 'download', 'install', 'download_and_install']),
  };
  Object.defineProperty(window, 'global_api_object', { value: Object.freeze(api), enumerable: true });
  Object.defineProperty(window, '__brivon_emit', { value: emit });
})();
