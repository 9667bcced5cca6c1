// Installs the page's global object `global_api_object` (core.invoke, event.listen and the
// facility objects) over the test transport of a test build, so that Chromium can drive the
// real program. Use it as an init script, after setting where the transport listens:
//
//   const info = JSON.parse(fs.readFileSync(process.env.BRIVON_TEST_TRANSPORT_FILE, 'utf8'));
//   const shim = fs.readFileSync(path.join(__dirname, 'transport-shim.js'), 'utf8');
//   await context.addInitScript({ content: `window.__BRIVON_TRANSPORT = ${JSON.stringify(info)};\n${shim}` });
//
// The page's policy only lets it connect to the program's own IPC origin: launch the context
// with `bypassCSP: true`, or serve the page with ws://127.0.0.1:PORT added to connect-src.
// Chromium 156 also refuses a page's connection to 127.0.0.1 unless the page itself came from
// a real loopback server (a routed page does not count): launch it with
// `--disable-features=LocalNetworkAccessChecks` (net::ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS
// otherwise, and every call rejects with "test transport closed").
// Answers and failures behave as in the program's web view: a failed command rejects with its
// plain error text, a listener receives {event, id, payload}.
(function () {
  'use strict';
  if (window.global_api_object) return;
  const config = window.__BRIVON_TRANSPORT;
  if (!config || !config.port || !config.token) throw new Error('__BRIVON_TRANSPORT {port, token} is not set');

  const url = `ws://127.0.0.1:${config.port}/bridge?token=${encodeURIComponent(config.token)}`;
  const socket = new WebSocket(url);
  const queue = [];
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  let closed = false;

  socket.addEventListener('open', () => {
    for (const frame of queue.splice(0)) socket.send(frame);
  });
  socket.addEventListener('close', () => {
    closed = true;
    for (const { reject } of pending.values()) reject('test transport closed');
    pending.clear();
  });
  socket.addEventListener('message', (message) => {
    let frame;
    try { frame = JSON.parse(message.data); } catch (e) { return; }
    if (typeof frame.event === 'string') {
      const forEvent = listeners.get(frame.event);
      if (!forEvent) return;
      const payload = frame.payload === undefined ? null : frame.payload;
      for (const [id, callback] of Array.from(forEvent)) {
        try { callback({ event: frame.event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
      }
      return;
    }
    const call = pending.get(frame.id);
    if (!call) return;
    pending.delete(frame.id);
    if (frame.ok) call.resolve(frame.value);
    else call.reject(frame.error);
  });

  function send(frame) {
    if (socket.readyState === WebSocket.OPEN) socket.send(frame);
    else queue.push(frame);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (closed) {
        reject('test transport closed');
        return;
      }
      let frame;
      const id = nextCall++;
      try {
        const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        const text = bytes ? 'null' : JSON.stringify(args === undefined ? {} : args);
        frame = JSON.stringify({ id, cmd: String(cmd), args: text === undefined ? 'null' : text, bytes });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve, reject });
      send(frame);
    });
  }

  function listen(event, callback) {
    const id = nextListener++;
    let forEvent = listeners.get(event);
    if (!forEvent) listeners.set(event, (forEvent = new Map()));
    forEvent.set(id, callback);
    return Promise.resolve(() => {
      const current = listeners.get(event);
      if (current) current.delete(id);
    });
  }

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
})();
