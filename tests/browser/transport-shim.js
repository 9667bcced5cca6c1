// Carries the program's own page object over the test transport of a test build, so that
// Chromium can drive the real program with the very script the web view injects
// (src/shell/gtk/global_api.js). This file stands in for WebKit's script message handler
// "core" and for the program's event delivery; init_script.cjs puts it before the page
// object's script:
//
//   const { initScript } = require('./init_script.cjs');
//   await context.addInitScript({ content: initScript(info) });  // info: {port, token}
//
// The page's policy only lets it connect to the program's own IPC origin: launch the context
// with `bypassCSP: true`, or serve the page with ws://127.0.0.1:PORT added to connect-src.
// Chromium 156 also refuses a page's connection to 127.0.0.1 unless the page itself came from
// a real loopback server (a routed page does not count): launch it with
// `--disable-features=LocalNetworkAccessChecks` (net::ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS
// otherwise, and every call rejects with "test transport closed").
(function () {
  'use strict';
  if (window.webkit && window.webkit.messageHandlers) return;
  const config = window.__BRIVON_TRANSPORT;
  if (!config || !config.port || !config.token) throw new Error('__BRIVON_TRANSPORT {port, token} is not set');

  const url = `ws://127.0.0.1:${config.port}/bridge?token=${encodeURIComponent(config.token)}`;
  const socket = new WebSocket(url);
  const queue = [];
  const pending = new Map();
  let nextCall = 1;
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
      // The program's own delivery: the event's name and its payload as JSON text.
      if (window.__brivon_emit) window.__brivon_emit(frame.event, JSON.stringify(frame.payload === undefined ? null : frame.payload));
      return;
    }
    const call = pending.get(frame.id);
    if (!call) return;
    pending.delete(frame.id);
    // The message handler's answer: "o" and the value as JSON, or "e" and the error text.
    if (frame.ok) call.resolve('o' + JSON.stringify(frame.value === undefined ? null : frame.value));
    else call.resolve('e' + String(frame.error));
  });

  // What the page object posts: {cmd, args: <JSON text>, bytes} as JSON text.
  function postMessage(message) {
    return new Promise((resolve, reject) => {
      if (closed) {
        reject('test transport closed');
        return;
      }
      let frame;
      try {
        const call = JSON.parse(message);
        frame = JSON.stringify({ id: nextCall, cmd: call.cmd, args: call.args, bytes: call.bytes });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(nextCall++, { resolve, reject });
      if (socket.readyState === WebSocket.OPEN) socket.send(frame);
      else queue.push(frame);
    });
  }

  window.webkit = { messageHandlers: { core: { postMessage } } };
})();
