#!/usr/bin/env node
// Regenerates the JavaScript-semantics tables under tests/data/js/ with node 20:
//   node --expose-internals tools/gen_js_tables.js
// (--expose-internals gives the fs error constructor, to see texts for any error number.)
// Every case holds node's own result in "node" and what our code must give in "expect". They
// are equal unless the case carries a "note": there the system deliberately departs from node
// (no working directory, error numbers without a row, cuts that never split a character,
// read errors that name their path).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const util = require('util');
const childProcess = require('child_process');

const outDir = path.join(__dirname, '..', 'tests', 'data', 'js');

// Seeded so the committed tables only change when this script does.
const { rand, pick, int } = require('./seeded_random').seededRandom(20240611);
const randomString = (atoms, lo, hi) => {
  let s = '';
  for (let n = int(lo, hi); n > 0; --n) s += pick(atoms);
  return s;
};

// Lone surrogates cannot travel through JSON readers; show them as U+FFFD in node's column.
const wellFormed = (s) =>
  s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');

function write(name, cases) {
  fs.writeFileSync(path.join(outDir, name), JSON.stringify(cases, null, 1) + '\n');
  console.log(`${name}: ${cases.length} cases`);
}

function caseOf(fn, args, nodeResult, expect, note) {
  const c = { fn, args, node: wellFormed(nodeResult), expect };
  if (note) c.note = note;
  return c;
}

// ---- path.posix ----
function pathTable() {
  // A relative argument of relative() is read as lying under the root; node agrees when its
  // working directory is the root.
  process.chdir('/');
  const P = path.posix;
  const segs = ['', '.', '..', 'a', 'b', 'foo', '.x', 'x.', 'a.b', '..a', 'a..', '...',
                'é', '😀', 'a\\b', ' ', 'c.tar.gz', '.'];
  const randomPath = () => {
    let p = '';
    const n = int(0, 5);
    for (let i = 0; i < n; ++i) p += (i > 0 ? '/'.repeat(int(1, 2)) : '') + pick(segs);
    if (rand() < 0.4) p = '/'.repeat(int(1, 2)) + p;
    if (rand() < 0.3) p += '/'.repeat(int(1, 2));
    return p;
  };
  const absPath = () => { const p = randomPath(); return p.startsWith('/') ? p : '/' + p; };

  const hand = {
    normalize: ['', './', 'a/../', '//a//b/./c/..', '../a/../../b', '/..', 'a/b/', '.', '..',
                '/', '//', '///a', 'a//b', '../', './..', 'a/./b/../../..'],
    dirname: ['', '/', 'a', '/a', '//a', 'a/b/', '/a//b', '//', '///a', 'a//', '/a/b/c//',
              '.', '..', 'a/b'],
    basename: ['a/b/', '/a/b//', '/', '', 'name.txt', '//', 'a', '/a/b.c'],
    extname: ['index.html', 'index.', 'index', '.index', '.index.md', 'a/b.c/', '..', 'a..',
              '...', '..a', '.a.', 'a/.b', 'x/y.tar.gz', '/', ''],
  };
  const cases = [];
  for (const fn of Object.keys(hand)) {
    const inputs = hand[fn].concat(Array.from({ length: 120 }, randomPath));
    for (const p of inputs) cases.push(caseOf(fn, [p], P[fn](p), P[fn](p)));
  }

  const joins = [[], [''], ['', ''], ['/a', '', 'b/'], ['a', '..', '..'], ['/', '..'],
                 ['a', '/b'], ['a/', '/b/'], ['.', '.']];
  for (let i = 0; i < 120; ++i) joins.push(Array.from({ length: int(0, 4) }, randomPath));
  for (const parts of joins) cases.push(caseOf('join', parts, P.join(...parts), P.join(...parts)));

  const resolves = [['/base', '/abs/x/'], ['/base/', ''], ['/', ''], ['/base', '../..'],
                    ['rel', 'x'], ['./', ''], ['a', 'b'], ['a/..', ''], ['', 'x'], ['', ''],
                    ['/a/b', 'c/../d/']];
  for (let i = 0; i < 150; ++i) {
    resolves.push([rand() < 0.8 ? absPath() : randomPath(), rand() < 0.2 ? absPath() : randomPath()]);
  }
  for (const [base, p] of resolves) {
    const got = P.resolve(base, p);
    if (p.startsWith('/') || base.startsWith('/')) {
      cases.push(caseOf('resolve', [base, p], got, got));
      continue;
    }
    // Without a working directory the base stays relative: node's normalize of the two joined
    // by one separator, without a trailing one.
    let want = P.normalize(p === '' ? base : base + '/' + p);
    if (want.length > 1 && want.endsWith('/')) want = want.slice(0, -1);
    cases.push(caseOf('resolve', [base, p], got, want, 'relative base: no working directory'));
  }

  const relatives = [['/a/b', '/a/b'], ['/a/b/c', '/a/b'], ['/a/b', '/a/b/c/d'], ['/', '/x'],
                     ['/x', '/'], ['/a/bc', '/a/b'], ['/a', '/b'], ['/a/b/', '/a/b'],
                     ['/a/b', '/a/bc'], ['/', '/'], ['//a', '/a/'], ['a', 'b/c'], ['', '/x']];
  for (let i = 0; i < 150; ++i) relatives.push([absPath(), absPath()]);
  for (const [from, to] of relatives) {
    const got = P.relative(from, to);
    cases.push(caseOf('relative', [from, to], got, got));
  }
  write('node_path.json', cases);
}

// ---- String.prototype.trim and UTF-16 cuts ----
function textTable() {
  const spaces = ['\t', '\n', '\v', '\f', '\r', ' ', '\u00a0', '\u1680', '\u2000', '\u2005',
                  '\u200a', '\u2028', '\u2029', '\u202f', '\u205f', '\u3000', '\ufeff'];
  const others = ['a', 'é', '😀', '\u0085', '\u200b', '\u180e', '\u0000', 'x y'];
  const cases = [];
  const trims = ['', ' ', 'a', spaces.join(''), '\u0085a\u0085', '\ufeffa\u3000', ' a b '];
  for (let i = 0; i < 200; ++i) trims.push(randomString(rand() < 0.6 ? spaces : spaces.concat(others), 0, 6));
  for (const s of trims) cases.push(caseOf('js_trim', [s], s.trim(), s.trim()));

  const chars = ['a', 'é', '€', '😀', '\u{10ffff}', 'z'];
  const prefixes = [['', 0], ['', 3], ['abc', 0], ['abc', 2], ['a😀', 2], ['a😀', 3], ['é', 1]];
  for (let i = 0; i < 60; ++i) {
    const s = randomString(chars, 0, 6);
    prefixes.push([s, int(0, s.length + 1)]);
  }
  for (const [s, n] of prefixes) {
    const got = s.slice(0, n);
    if (/[\ud800-\udbff]$/.test(got)) {
      cases.push(caseOf('utf16_prefix', [s, n], got, s.slice(0, n - 1),
                        'never split a surrogate pair'));
    } else {
      cases.push(caseOf('utf16_prefix', [s, n], got, got));
    }
  }
  write('js_text.json', cases);
}

// ---- Buffer.from(text, 'base64') ----
function base64Table() {
  const hex = (s) => Buffer.from(s, 'base64').toString('hex');
  const inputs = ['QUJD', 'QUI=', 'QUI', 'QQ', 'Q', 'QU JD\n', 'QUJD=QUJD', '-_-_', '+/+/',
                  'ŁŁŁŁ', 'QU😀JD', '', '====', 'QUJDRA', 'QUJDRA==', 'Q=UJD', '\u013dQUJD',
                  'QUJ\u0144', 'aGVsbG8gd29ybGQ'];
  const atoms = ['A', 'Q', 'z', '0', '9', '+', '/', '-', '_', 'w', 'g', ' ', '\n', '.', '*',
                  'é', 'Ł', '😀', '\u00ff', '\u0141', '\u0241'];
  for (let i = 0; i < 200; ++i) {
    let s = randomString(atoms, 0, 14);
    if (rand() < 0.15) s = s.slice(0, int(0, s.length)) + '=' + s;
    inputs.push(s);
  }
  write('base64.json', inputs.map((s) => caseOf('decode', [s], hex(s), hex(s))));
}

// ---- util.inspect as seen in null-byte refusals ----
function inspectTable() {
  const pathRefusal = (v) => {
    try { fs.openSync(v, 'r'); } catch (e) { return e.message; }
    throw new Error('openSync accepted a NUL');
  };
  const argRefusal = (v) => {
    try { childProcess.spawnSync('true', ['ok', v]); } catch (e) { return e.message; }
    throw new Error('spawnSync accepted a NUL');
  };
  const atoms = ['a', 'b', "'", '"', '`', '$', '{', '${', '\\', '\n', '\t', '\b', '\f', '\r',
                  '\v', '\u0001', '\u001f', '\u007f', '\u0085', '\u009f', '\u00a0', 'é', '😀',
                  ' ', 'xyz'];
  const values = ['a\0b', '\0', "it's\0", 'say "hi" it\'s\0', 'a\'b"c`d\0', 'a\'b"c${d}\0',
                  'a\'b"c\0\\', 'é\0\n', 'a'.repeat(199) + '\0', 'a'.repeat(125) + '\0',
                  'a'.repeat(126) + '\0', 'x\n'.repeat(37) + '\0\n', 'x\n'.repeat(38) + '\0',
                  'x\n'.repeat(38) + '\0\n', 'x'.repeat(80) + '\0', '😀'.repeat(70) + '\0',
                  'a' + '😀'.repeat(70) + '\0', 'ab\n\0'.repeat(30)];
  for (let i = 0; i < 150; ++i) {
    // The NUL goes between atoms, so no value holds half a surrogate pair.
    const parts = Array.from({ length: int(0, pick([8, 40, 90])) }, () => pick(atoms));
    parts.splice(int(0, parts.length), 0, '\0');
    values.push(parts.join(''));
  }
  const cases = [];
  const add = (fn, args, message) => {
    if (/[\ud800-\udbff]\.\.\.$/.test(message)) {
      cases.push(caseOf(fn, args, message, message.replace(/[\ud800-\udbff]\.\.\.$/, '...'),
                        'the cut never splits a character'));
    } else {
      cases.push(caseOf(fn, args, message, message));
    }
  };
  // Cuts of a lone surrogate in the middle of a value cannot come from UTF-8 text; the values
  // above hold whole characters only.
  for (const v of values) add('null_bytes', [v], pathRefusal(v));
  for (const v of values.slice(0, 40)) add('null_bytes_arg', ['args[1]', v], argRefusal(v));
  write('inspect.json', cases);
}

// ---- fs error texts ----
function errorTable() {
  const { UVException } = require('internal/errors');
  // The rows the system keeps, by code name; every other number is an unknown error.
  const rows = new Set(('EPERM ENOENT ESRCH EINTR EIO ENXIO E2BIG ENOEXEC EBADF ENOMEM EACCES ' +
    'EFAULT EBUSY EEXIST EXDEV ENODEV ENOTDIR EISDIR EINVAL ENFILE EMFILE ENOTTY ETXTBSY EFBIG ' +
    'ENOSPC ESPIPE EROFS EMLINK EPIPE ERANGE EAGAIN EALREADY ENOTSOCK EDESTADDRREQ EMSGSIZE ' +
    'EPROTOTYPE ENOPROTOOPT EPROTONOSUPPORT ESOCKTNOSUPPORT ENOTSUP EAFNOSUPPORT EADDRINUSE ' +
    'EADDRNOTAVAIL ENETDOWN ENETUNREACH ECONNABORTED ECONNRESET ENOBUFS EISCONN ENOTCONN ' +
    'ESHUTDOWN ETIMEDOUT ECONNREFUSED ELOOP ENAMETOOLONG EHOSTDOWN EHOSTUNREACH ENOTEMPTY ' +
    'ENOSYS EFTYPE EOVERFLOW ECANCELED EILSEQ ENODATA EPROTO').split(' '));
  const newerLibuv = { ENOEXEC: 'exec format error' };
  const byNumber = new Map();
  for (const [name, num] of Object.entries(os.constants.errno)) {
    if (!byNumber.has(num) || name === 'ENOTSUP') byNumber.set(num, name);
  }
  // libuv knows a few names that os.constants leaves out (ESOCKTNOSUPPORT, ...).
  for (const [num, [name]] of util.getSystemErrorMap()) {
    if (!byNumber.has(-num)) byNumber.set(-num, name);
  }
  const cases = [];
  for (let n = 0; n <= 140; ++n) {
    const text = new UVException({ errno: -n, syscall: 'read', path: '/p' }).message;
    const name = byNumber.get(n);
    if (name && rows.has(name) && !text.startsWith('UNKNOWN')) {
      cases.push({ fn: 'format', errno: n, syscall: 'read', path: '/p', node: text,
                   expect: text, code: name });
      continue;
    }
    const unknown = `Unknown system error -${n}`;
    let expect = `${unknown}: ${unknown}, read '/p'`;
    let note = 'no row: unknown system error with the number';
    let code = null;
    if (name && rows.has(name)) {
      // A row of ours that node 20's libuv lacks; newer libuv releases word it like this.
      const message = newerLibuv[name];
      if (!message) throw new Error(`node has no text for ${name}`);
      expect = text.replace(/^UNKNOWN: unknown error/, `${name}: ${message}`);
      note = 'row missing from node 20\'s libuv';
      code = name;
    }
    cases.push({ fn: 'format', errno: n, syscall: 'read', path: '/p', node: text, expect, code, note });
  }

  // Real failures of fs calls; the temporary folder is shown as /root so the table is stable.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-gen-'));
  const file = path.join(dir, 'file.txt');
  const sub = path.join(dir, 'dir');
  fs.writeFileSync(file, 'x');
  fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, 'inner'), 'x');
  fs.symlinkSync('loop', path.join(dir, 'loop'));
  const calls = [
    () => fs.openSync(path.join(dir, 'missing.txt'), 'r'),
    () => fs.readFileSync(sub),
    () => fs.openSync(path.join(file, 'x'), 'r'),
    () => fs.readdirSync(file),
    () => fs.mkdirSync(file),
    () => fs.rmdirSync(sub),
    () => fs.unlinkSync(sub),
    () => fs.accessSync(file, fs.constants.X_OK),
    () => fs.openSync(path.join(dir, 'loop'), 'r'),
    () => fs.openSync(path.join(dir, 'n'.repeat(300)), 'r'),
    () => fs.realpathSync.native(path.join(dir, 'missing')),
    () => fs.lstatSync(path.join(dir, 'missing')),
    () => fs.mkdirSync(path.join(dir, 'missing', 'a')),
    () => fs.writeFileSync(sub, 'x'),
    () => fs.readdirSync(path.join(dir, "it's missing")),
    // A path longer than the system takes whole: the recursive mkdir of a write fails at once.
    () => fs.mkdirSync(path.join(dir, ('d'.repeat(200) + '/').repeat(25) + 'e'), { recursive: true }),
  ];
  const stable = (s) => s.split(dir).join('/root');
  for (const call of calls) {
    let err;
    try { call(); } catch (e) { err = e; }
    if (!err) throw new Error(`no error from ${call}`);
    const c = { fn: 'format', errno: -err.errno, syscall: err.syscall,
                path: err.path === undefined ? null : stable(err.path),
                node: stable(err.message), expect: stable(err.message), code: err.code };
    if (err.code === 'EISDIR' && err.syscall === 'read' && err.path === undefined) {
      // The file tools name the directory they failed to read.
      c.path = '/root/dir';
      c.expect = `${c.node} '/root/dir'`;
      c.note = 'read errors carry the path';
    }
    cases.push(c);
  }
  fs.rmSync(dir, { recursive: true });
  write('node_error.json', cases);
}

fs.mkdirSync(outDir, { recursive: true });
pathTable();
textTable();
base64Table();
inspectTable();
errorTable();
