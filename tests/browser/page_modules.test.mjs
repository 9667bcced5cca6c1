// The page's modules form a tree: a module that imports one which imports it back is evaluated
// before its own imports are, so the page then works by load order alone and one top-level use
// of an imported helper stops it at load. Also checked here without a browser: every import
// names a file of the page and a name that file exports.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

const withoutComments = (text) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
const names = (list) => list.split(',').map((n) => n.trim()).filter(Boolean);

// { module path relative to dir: { imports: [{ target, names }], exports: Set } } for every .js.
function readModules(dir) {
  const modules = {};
  const walk = (sub) => {
    for (const entry of fs.readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const rel = path.posix.join(sub, entry.name);
      if (entry.isDirectory()) walk(rel);
      else if (rel.endsWith('.js')) modules[rel] = parse(rel, fs.readFileSync(path.join(dir, rel), 'utf8'));
    }
  };
  const parse = (rel, raw) => {
    const text = withoutComments(raw);
    const target = (spec) => path.posix.normalize(path.posix.join(path.posix.dirname(rel), spec));
    const imports = [];
    const exports = new Set();
    for (const m of text.matchAll(/^\s*import\s+(?:([\w$]+)\s*,?\s*)?(\{[^}]*\}|\*\s+as\s+[\w$]+)?\s*(?:from\s*)?['"]([^'"]+)['"]/gm)) {
      const wanted = m[1] ? ['default'] : [];
      if (m[2] && m[2].startsWith('{')) wanted.push(...names(m[2].slice(1, -1)).map((n) => n.split(/\s+as\s+/)[0]));
      imports.push({ target: target(m[3]), names: wanted });
    }
    for (const m of text.matchAll(/^\s*export\s+(?:\{([^}]*)\}|\*)\s*from\s*['"]([^'"]+)['"]/gm)) {
      const list = m[1] ? names(m[1]) : [];
      imports.push({ target: target(m[2]), names: list.map((n) => n.split(/\s+as\s+/)[0]) });
      for (const n of list) exports.add(n.split(/\s+as\s+/).pop());
    }
    for (const m of text.matchAll(/^\s*export\s+(?:async\s+)?(?:const|let|var|function\*?|class)\s+([\w$]+)/gm)) exports.add(m[1]);
    for (const m of text.matchAll(/^\s*export\s+(?:const|let|var)\s+\{([^}]*)\}/gm)) {
      for (const n of names(m[1])) exports.add(n.split(':').pop().trim());
    }
    for (const m of text.matchAll(/^\s*export\s+\{([^}]*)\}\s*;/gm)) {
      for (const n of names(m[1])) exports.add(n.split(/\s+as\s+/).pop());
    }
    if (/^\s*export\s+default\b/m.test(text)) exports.add('default');
    return { imports, exports };
  };
  walk('');
  return modules;
}

// The first import cycle found, as the list of modules around it, or null.
function findCycle(modules) {
  const state = {};
  const stack = [];
  const visit = (name) => {
    state[name] = 'open';
    stack.push(name);
    for (const { target } of modules[name]?.imports ?? []) {
      if (state[target] === 'open') return [...stack.slice(stack.indexOf(target)), target];
      if (!state[target]) {
        const found = visit(target);
        if (found) return found;
      }
    }
    stack.pop();
    state[name] = 'done';
    return null;
  };
  for (const name of Object.keys(modules).sort()) {
    if (!state[name]) {
      const found = visit(name);
      if (found) return found;
    }
  }
  return null;
}

test('the page modules import each other as a tree, each import naming an existing module and export', () => {
  const modules = readModules(webDir);
  assert.ok(modules['main.js'] && modules['views/status.js'], 'the page modules are found');
  assert.equal(findCycle(modules), null);
  const wrong = [];
  for (const [name, { imports }] of Object.entries(modules)) {
    for (const { target, names: wanted } of imports) {
      if (!modules[target]) wrong.push(`${name}: no module ${target}`);
      else for (const n of wanted) if (!modules[target].exports.has(n)) wrong.push(`${name}: ${target} exports no ${n}`);
    }
  }
  assert.deepEqual(wrong, []);
  // main.js only wires: nothing depends on it.
  assert.deepEqual(Object.keys(modules).filter((n) => modules[n].imports.some((i) => i.target === 'main.js')), []);
});

test('a cycle through a multi-line import is found and named', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-modules-'));
  try {
    fs.mkdirSync(path.join(dir, 'views'));
    fs.writeFileSync(path.join(dir, 'main.js'), "import { draw } from './views/a.js';\nexport const $ = 1;\ndraw();\n");
    fs.writeFileSync(path.join(dir, 'views/a.js'), "// import { nothing } from './b.js';\nimport {\n  $,\n} from '../main.js';\nexport function draw() { return $; }\n");
    const modules = readModules(dir);
    assert.deepEqual(modules['views/a.js'].imports, [{ target: 'main.js', names: ['$'] }]);
    assert.deepEqual(findCycle(modules), ['main.js', 'views/a.js', 'main.js']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
