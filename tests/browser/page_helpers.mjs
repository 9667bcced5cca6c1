// The program's own page (web/) in Chromium, served as the program serves it (the same files,
// their content types and the program's content security policy, which only gains the test
// transport's loopback address in connect-src) and connected to a program through its test
// transport. Every command call is recorded in the page as window.__calls:
// {cmd, phase: 'call' | 'done' | 'failed', at}.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import initScriptModule from './init_script.cjs';

const { initScript } = initScriptModule;
const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
const webDir = path.join(sourceDir, 'web');
export const chromiumPath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => fs.existsSync(p));
export const ORIGIN = 'http://brivon.test';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

export function launchOptions() {
  return {
    executablePath: chromiumPath,
    headless: true,
    // Scrollbars take their room as in the program's web view.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=LocalNetworkAccessChecks'],
  };
}

function policy(port) {
  const config = JSON.parse(fs.readFileSync(path.join(sourceDir, 'config/app.json'), 'utf8'));
  return config.app.security.csp.replace('connect-src ', `connect-src ws://127.0.0.1:${port} `);
}

const recorder = `(() => {
  window.__calls = [];
  const core = window.webkit.messageHandlers.core;
  const post = core.postMessage;
  core.postMessage = (message) => {
    const { cmd } = JSON.parse(message);
    window.__calls.push({ cmd, phase: 'call', at: performance.now() });
    return post(message).then((answer) => {
      window.__calls.push({ cmd, phase: answer[0] === 'o' ? 'done' : 'failed', at: performance.now() });
      return answer;
    });
  };
})();`;

// A new context and page on the program's transport, with the page loaded and, unless
// options.wait is false, its start-up finished. options: viewport, colorScheme,
// reducedMotion, clock (install Playwright's clock before the page runs), init (more script).
export async function openPage(browser, transport, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 880, height: 640 },
    colorScheme: options.colorScheme || 'dark',
    reducedMotion: options.reducedMotion || 'no-preference',
    deviceScaleFactor: 1,
    timezoneId: 'UTC',
  });
  await context.addInitScript({ content: `${initScript(transport)}\n${recorder}\n${options.init || ''}` });
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const file = path.join(webDir, path.normalize(url.pathname === '/' ? '/index.html' : url.pathname));
    if (!file.startsWith(webDir + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    const headers = { 'X-Content-Type-Options': 'nosniff' };
    if (type === 'text/html') headers['Content-Security-Policy'] = policy(transport.port);
    return route.fulfill({ status: 200, contentType: type, headers, body: fs.readFileSync(file) });
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (options.clock) await page.clock.install();
  await page.goto(`${ORIGIN}/index.html`);
  if (options.wait !== false) await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 60000 });
  return page;
}

// The command names the page has called so far, in order.
export async function calledCommands(page) {
  return page.evaluate(() => window.__calls.filter((c) => c.phase === 'call').map((c) => c.cmd));
}

// Sends an event to every page on the program's transport as if the program had sent it (for
// states whose cause a test cannot bring about: an upload, a chat request). The frame goes out
// on a second connection from `page`, so it takes the program's own way back to the page.
export async function emitEvent(page, transport, event, payload = null) {
  await page.evaluate(([port, token, frame]) => new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/bridge?token=${encodeURIComponent(token)}`);
    socket.onopen = () => {
      socket.send(frame);
      socket.close();
      resolve();
    };
    socket.onerror = () => reject(new Error('the test transport refused the connection'));
  }), [transport.port, transport.token, JSON.stringify({ emit: event, payload })]);
}

// Delivers an event to the page as the program would, with a payload of the test's choosing.
export function emit(page, event, payload) {
  return page.evaluate(([name, text]) => window.__brivon_emit(name, text), [event, JSON.stringify(payload)]);
}

// The controls in the accessibility snapshot of `locator` (Playwright's aria snapshot text) that
// have no accessible name, one line each.
export async function unnamedControls(locator) {
  const control = /^\s*- (button|checkbox|switch|combobox|slider|link|textbox|radio|spinbutton|tab|menuitem)\b(.*)$/;
  return (await locator.ariaSnapshot()).split('\n').filter((line) => {
    const m = line.match(control);
    return m && !/^\s*"/.test(m[2]);
  });
}

// A blank control page in `browser` that speaks to the page host over `transport`:
// `hostCall(cmd, args)` runs one host command (a failure fails the test, with the program's log),
// `inWebKit(script)` evaluates a script in the host's web view.
export async function openHostControl(browser, transport, session) {
  const context = await browser.newContext();
  await context.addInitScript({ content: initScriptModule.initScript(transport) });
  await context.route(`${ORIGIN}/control`, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>c</title>' }));
  const control = await context.newPage();
  await control.goto(`${ORIGIN}/control`);
  const hostCall = async (cmd, args = {}) => {
    const r = await control.evaluate(async ([c, a]) => {
      try {
        return { ok: true, value: await window.global_api_object.core.invoke(c, a) };
      } catch (e) {
        return { ok: false, error: String(e) };
      }
    }, [cmd, args]);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}\n${session.programLog()}`);
    return r.value;
  };
  return { control, hostCall, inWebKit: (script) => hostCall('host_eval', { script }) };
}
