// What the view tests share: a private desktop session with the program installed as the release
// installer lays it out (only an installed program downloads an update), pointed at the service
// double, the voice-model server and the release host; Chromium to open its page in; and the
// readings of the page those tests make.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

import { ModelServer, ReleaseHost, ServiceDouble, makeTestCa } from './doubles.mjs';
import { ORIGIN, launchOptions, sourceDir } from './page_helpers.mjs';
import { Session, waitFor } from './session.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const VERIFY = 'https://brivonbot.example/link';
// States as the program sends them, for the tests to vary.
export const UNLINKED = {
  linked: false, connected: false, channel: '', premium: false, max_secs: 30, user_code: null, verify_url: null,
  last_error: null, server: 'x', voice_enabled: true,
};
export const VOICE = { model_ready: false, downloading: false, progress: 0, listening: false, thinking: false, error: null, last: null };
export const UPDATE = {
  current: '0.2.8', checking: false, available: null, notes: '', progress: null, installing: false, error: null,
  last_check: null,
};

// The double's answer to a pairing start that shows `code`.
export const pairing = (code) => ({ json: { deviceCode: `dev-${code}`, userCode: code, verifyUrl: VERIFY, interval: 2, expiresIn: 600 } });

export const goTo = (page, name) => page.click(`#nav button[data-page="${name}"]`);

// Every text an element takes from now on, as the page writes it (window.__seen[id]).
export function watchTexts(page, ids) {
  return page.evaluate((list) => {
    window.__seen = {};
    for (const id of list) {
      const node = document.getElementById(id);
      const seen = (window.__seen[id] = [node.textContent]);
      new MutationObserver(() => {
        if (seen[seen.length - 1] !== node.textContent) seen.push(node.textContent);
      }).observe(node, { childList: true, characterData: true, subtree: true });
    }
  }, ids);
}

export const toast = (page) => page.evaluate(() => {
  const box = document.getElementById('toast');
  return { text: box.textContent, className: box.className, hidden: box.hidden };
});

export async function waitToast(page, predicate, what, ms = 30000) {
  return waitFor(async () => {
    const t = await toast(page);
    return !t.hidden && predicate(t) && t;
  }, ms, what);
}

export const accountBox = (page) => page.evaluate(() => {
  const acc = document.getElementById('acc');
  const error = document.getElementById('acc-error');
  const part = (selector) => {
    const node = acc.querySelector(selector);
    return node ? { text: node.textContent, className: node.className } : null;
  };
  return {
    title: acc.querySelector('h3').textContent,
    code: acc.querySelector('.pair-code')?.textContent ?? null,
    badge: part('.conn'),
    plan: part('.plan'),
    buttons: [...acc.querySelectorAll('button')].map((b) => `${b.id}${b.disabled ? ' (disabled)' : ''}`),
    error: error.hidden ? null : error.textContent,
    pill: !document.getElementById('hero-cloud').hidden,
    images: acc.querySelectorAll('img').length,
    injected: window.__injected ?? null,
  };
});

export class ViewsSession {
  async start(exe) {
    this.session = new Session(sourceDir, { opener: true, pulse: true });
    this.service = new ServiceDouble(sourceDir);
    await this.service.start();
    const ca = makeTestCa(path.join(this.session.dir, 'ca'));
    this.models = new ModelServer(sourceDir, path.join(this.session.dir, 'model-host'), ca);
    await this.models.start();
    this.releases = new ReleaseHost(sourceDir, path.join(this.session.dir, 'release-host'), ca);
    await this.releases.start();
    this.session.options.env = {
      BRIVON_SERVER: this.service.url,
      BRIVON_UPDATE_URL: this.releases.manifestUrl,
      BRIVON_TEST_UPDATE_PUBKEY: this.releases.pubkey,
      // Only the page's checks run here.
      BRIVON_TEST_UPDATE_DELAY: '86400',
      BRIVON_MODEL_URL: `${this.models.base}/full`,
      BRIVON_MODEL_SHA256: this.models.sha256,
      SSL_CERT_FILE: ca.caFile,
    };
    await this.session.start();
    // Beside the build's program, so that a hard link serves.
    this.prefix = fs.mkdtempSync(path.join(path.dirname(exe), 'prefix-'));
    this.programPath = path.join(this.prefix, 'lib/brivonclips/brivonclips');
    fs.mkdirSync(path.dirname(this.programPath), { recursive: true });
    try {
      fs.linkSync(exe, this.programPath);
    } catch {
      fs.copyFileSync(exe, this.programPath);
    }
    this.dataDir = path.join(this.session.env.XDG_DATA_HOME, 'com.brivonbot.clips');
    await this.startProgram();
    // The clipboard belongs to secure pages only, as the program's own page is.
    const options = launchOptions();
    options.args.push(`--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`);
    this.browser = await chromium.launch(options);
  }

  // (Re)starts the program, with `env` added to the session's.
  async startProgram(env = {}) {
    if (this.session.program) await this.session.stopProgram();
    this.transport = await this.session.startProgram(this.programPath, ['--minimized'], env);
  }

  async stop() {
    if (this.browser) await this.browser.close();
    for (const double of [this.service, this.models, this.releases]) if (double) await double.stop();
    if (this.session) await this.session.stop();
    if (this.prefix) fs.rmSync(this.prefix, { recursive: true, force: true });
  }
}

// One session for the test file that calls this: the program (BRIVONCLIPS_EXE) and its doubles
// start before its first test and stop after its last.
export function viewsForThisFile() {
  const views = new ViewsSession();
  before(async () => {
    assert.ok(process.env.BRIVONCLIPS_EXE, 'BRIVONCLIPS_EXE names the program');
    await views.start(process.env.BRIVONCLIPS_EXE);
  });
  after(() => views.stop());
  return views;
}
