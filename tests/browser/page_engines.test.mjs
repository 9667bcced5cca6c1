// The page in the program's own web view (WebKitGTK, in tests/shell/page_host) and in Chromium,
// both answered from the same fixed command table: dark and light, Spanish and English, at
// 880×640 and 1400×900. For each, both engines must lay the page out alike (the boxes of the
// frame's parts within 2 px), compute the same colours, follow the same width rules, and, with
// the text glyphs made transparent, paint the same picture; with the text shown, the pictures
// may differ only where the two engines draw glyphs. Screenshots and difference pictures go to
// SCREEN_DIR for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { launchOptions, openHostControl, openPage, sourceDir } from './page_helpers.mjs';
import { Session, waitFor } from './session.mjs';

const host = process.env.PAGE_HOST;
const screens = process.env.SCREEN_DIR || fs.mkdtempSync('/tmp/brivon-screens-');

// Async function bodies run alike in both engines.
const FREEZE = `
  if (!document.getElementById('__freeze')) {
    const s = document.createElement('style');
    s.id = '__freeze';
    s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
    document.head.appendChild(s);
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return true;`;
const TEXT = (shown) => `
  let s = document.getElementById('__notext');
  if (!s) { s = document.createElement('style'); s.id = '__notext'; document.head.appendChild(s); }
  s.textContent = ${shown} ? '' : '* { -webkit-text-fill-color: transparent !important; }';
  return true;`;
const GEOMETRY = `
  const parts = ['.side', '.brand', '#logo', '#nav button', '.nav-sep', '#mini', '#mini-fill', '.mini-actions',
    '#mini-toggle', 'main', '#hero', '.hero-main', '.hero-last', '.bar.big', '.actions', '.tile', '.plate',
    '#recent-wrap', '#recent .clip', '#recent .thumb', '#recent .clip-info'];
  const out = {};
  for (const sel of parts) {
    document.querySelectorAll(sel).forEach((el, i) => {
      const r = el.getBoundingClientRect();
      out[sel + ' ' + i] = [r.x, r.y, r.width, r.height].map(Math.round);
    });
  }
  return out;`;
const COLOURS = `
  const pick = [['body', 'color'], ['body', 'background-color'], ['.side', 'background-color'],
    ['.mini', 'background-color'], ['.mini', 'border-top-color'], ['#nav button.active', 'background-color'],
    ['#nav button.active .ic', 'color'], ['#mini-clip', 'color'], ['.tile', 'background-color'],
    ['.plate', 'background-color'], ['.plate', 'color'], ['.row', 'background-color'], ['.row small', 'color'],
    ['.brand small', 'color'], ['kbd', 'background-color'], ['.switch', 'border-top-color'], ['.toast', 'background-color'],
    ['.error', 'color'], ['#hero', 'border-top-left-radius'], ['.tile', 'border-top-left-radius'], ['.row', 'min-height']];
  const out = {};
  for (const [sel, prop] of pick) out[sel + ' ' + prop] = getComputedStyle(document.querySelector(sel)).getPropertyValue(prop);
  return out;`;
const LAYOUT = `
  const columns = (el) => getComputedStyle(el).gridTemplateColumns.split(' ').filter(Boolean).length;
  const tops = [...document.querySelectorAll('.tile')].map((t) => Math.round(t.getBoundingClientRect().top));
  return {
    heroColumns: columns(document.getElementById('hero')),
    tilesInFirstRow: tops.filter((t) => t === tops[0]).length,
    clipWidth: Math.round(document.querySelector('#recent .clip').getBoundingClientRect().width),
    updateButton: getComputedStyle(document.getElementById('upd-btn')).display,
  };`;

// How far a box may sit from its place in the other engine: x and width 2 px; y and height
// 8 px, since WebKitGTK rounds every line of text down to whole pixels (13 px text at line
// height 1.45 makes 18 px lines there and 18.85 px in Chromium), which adds up down the page.
const SLACK = [2, 8, 2, 8];

// What the width rules give (the update button is hidden though its classes give it a display).
const RULES = {
  880: (l) => l.heroColumns === 2 && l.tilesInFirstRow === 2 && l.clipWidth >= 230,
  860: (l) => l.heroColumns === 1 && l.tilesInFirstRow === 2,
  1400: (l) => l.heroColumns === 2 && l.tilesInFirstRow === 4 && l.clipWidth >= 280,
};

let session, browser, control, transport;

let hostCall, inWebKit;

// The page in the web view, loaded again with these settings at this size, its start-up done.
async function webkitPage(settings, width, height) {
  await hostCall('host_settings', settings);
  await hostCall('host_show', { width, height });
  await inWebKit('window.__replaced = true; return true;');
  await hostCall('host_reload');
  await waitFor(() => inWebKit(`return !window.__replaced && document.documentElement.dataset.ready === '1' && innerWidth === ${width}
    && innerHeight === ${height} && document.documentElement.lang === '${settings.language}';`), 60000,
  `the web view at ${width}×${height}`);
  await inWebKit(FREEZE);
}

async function chromiumPage(settings, width, height) {
  await hostCall('host_settings', settings);
  const page = await openPage(browser, transport, { viewport: { width, height }, colorScheme: settings.theme });
  await page.evaluate(new Function(`return (async () => {${FREEZE}})()`));
  return page;
}
const inChromium = (page, script) => page.evaluate(new Function(`return (async () => {${script}})()`));

// Pixels whose colour differs by more than `tolerance` in any channel, and a picture of them.
async function compare(fileA, fileB, diffFile, tolerance = 40) {
  const a = fs.readFileSync(fileA).toString('base64');
  const b = fs.readFileSync(fileB).toString('base64');
  const r = await control.evaluate(async ([a64, b64, tol]) => {
    const load = (d) => new Promise((res, rej) => {
      const img = new Image();
      img.onload = () => res(img);
      img.onerror = rej;
      img.src = `data:image/png;base64,${d}`;
    });
    const [ia, ib] = await Promise.all([load(a64), load(b64)]);
    if (ia.width !== ib.width || ia.height !== ib.height) return { size: [ia.width, ia.height, ib.width, ib.height] };
    const canvas = (img) => {
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [c, g.getImageData(0, 0, c.width, c.height)];
    };
    const [ca, da] = canvas(ia);
    const [, db] = canvas(ib);
    const out = ca.getContext('2d').createImageData(ca.width, ca.height);
    let differing = 0;
    for (let i = 0; i < da.data.length; i += 4) {
      const d = Math.max(Math.abs(da.data[i] - db.data[i]), Math.abs(da.data[i + 1] - db.data[i + 1]),
        Math.abs(da.data[i + 2] - db.data[i + 2]));
      const grey = (da.data[i] + da.data[i + 1] + da.data[i + 2]) / 12;
      if (d > tol) differing++;
      out.data.set(d > tol ? [255, 40, 40, 255] : [grey, grey, grey, 255], i);
    }
    ca.getContext('2d').putImageData(out, 0, 0);
    return { differing, total: da.data.length / 4, picture: ca.toDataURL('image/png').split(',')[1] };
  }, [a, b, tolerance]);
  assert.ok(!r.size, `screenshots of different sizes: ${r.size}`);
  fs.writeFileSync(diffFile, Buffer.from(r.picture, 'base64'));
  return r.differing / r.total;
}

before(async () => {
  assert.ok(host, 'PAGE_HOST names the page host');
  fs.mkdirSync(screens, { recursive: true });
  session = new Session(sourceDir, { screen: '1600x1000', env: { TZ: 'UTC' } });
  await session.start();
  transport = await session.startProgram(host);
  browser = await chromium.launch(launchOptions());
  ({ control, hostCall, inWebKit } = await openHostControl(browser, transport, session));
});

after(async () => {
  if (browser) await browser.close();
  if (session) await session.stop();
});

test('the page in WebKitGTK matches Chromium: layout, colours, width rules and pictures', { timeout: 540000 }, async () => {
  const report = [];
  const pictures = [];
  for (const theme of ['dark', 'light']) {
    for (const language of ['es', 'en']) {
      for (const [width, height] of [[880, 640], [1400, 900]]) {
        const name = `${theme}-${language}-${width}x${height}`;
        const settings = { theme, language };
        await webkitPage(settings, width, height);
        const page = await chromiumPage(settings, width, height);

        const webkit = { geometry: await inWebKit(GEOMETRY), colours: await inWebKit(COLOURS), layout: await inWebKit(LAYOUT) };
        const chrome = { geometry: await inChromium(page, GEOMETRY), colours: await inChromium(page, COLOURS), layout: await inChromium(page, LAYOUT) };
        assert.deepEqual(Object.keys(webkit.geometry).sort(), Object.keys(chrome.geometry).sort(), name);
        const off = Object.entries(webkit.geometry).filter(([part, box]) => !box.every((v, i) => Math.abs(v - chrome.geometry[part][i]) <= SLACK[i]))
          .map(([part, box]) => `${part}: WebKitGTK ${box}, Chromium ${chrome.geometry[part]}`);
        assert.deepEqual(off, [], name);
        assert.deepEqual(webkit.colours, chrome.colours, name);
        assert.deepEqual(webkit.layout, chrome.layout, name);
        assert.ok(RULES[width](webkit.layout), `${name}: ${JSON.stringify(webkit.layout)}`);
        assert.equal(webkit.layout.updateButton, 'none');

        const shot = (engine, kind) => path.join(screens, `${name}-${engine}${kind}.png`);
        await hostCall('host_snapshot', { path: shot('webkit', '') });
        await page.screenshot({ path: shot('chromium', '') });
        await inWebKit(TEXT(false));
        await inChromium(page, TEXT(false));
        await hostCall('host_snapshot', { path: shot('webkit', '-notext') });
        await page.screenshot({ path: shot('chromium', '-notext') });
        const withText = await compare(shot('webkit', ''), shot('chromium', ''), shot('diff', ''));
        const noText = await compare(shot('webkit', '-notext'), shot('chromium', '-notext'), shot('diff', '-notext'));
        report.push(`${name}: ${(withText * 100).toFixed(2)} % of pixels differ with text, ${(noText * 100).toFixed(3)} % without`);
        pictures.push([name, noText]);
        await inWebKit(TEXT(true));
        await page.context().close();
      }
    }
  }
  // The stacking width, for the layout alone.
  await webkitPage({ theme: 'dark', language: 'es' }, 860, 640);
  const page = await chromiumPage({ theme: 'dark', language: 'es' }, 860, 640);
  const narrow = [await inWebKit(LAYOUT), await inChromium(page, LAYOUT)];
  assert.deepEqual(narrow[0], narrow[1]);
  assert.ok(RULES[860](narrow[0]), JSON.stringify(narrow[0]));
  await page.context().close();
  console.log(`screenshots in ${screens}\n${report.join('\n')}`);
  // Without glyphs, what differs is the edges of boxes that sit a pixel or two apart (see
  // SLACK); a wrong colour or a missing rule covers far more.
  for (const [name, noText] of pictures) assert.ok(noText < 0.015, `${name}: without text ${(noText * 100).toFixed(3)} % of the pixels differ`);
});
