#!/usr/bin/env node
// Regenerates tests/data/url/node_url.json and node_form.json: what node 20's URL and
// URLSearchParams give for generated inputs (international hosts, IPv4 and IPv6 forms, percent
// escapes, backslashes, C0 controls, ports).
//   node tools/gen_url_table.js
// Every case holds node's own result in "node" and what our code must give in "expect" (null:
// the parse fails). They are equal unless the case carries a "note": there node 20 departs from
// the URL Standard and the case expects the Standard's answer.
'use strict';
const fs = require('fs');
const path = require('path');

const outDir = path.join(__dirname, '..', 'tests', 'data', 'url');

let seed = 0x5eed1234;
function rand() {  // mulberry32: the same table on every run
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(rand() * list.length)];
const chance = (p) => rand() < p;

const schemes = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'HTTP', 'hTtPs', 'sc', 'web+x',
  'blob', 'mailto', 'javascript', 'data', 'a1.-+'];
const afterScheme = ['://', ':', ':/', ':\\\\', ':///', ':\\/', '://///', ':/\\'];
const userinfo = ['', '', '', 'user@', 'user:pass@', ':pw@', 'a b:c%@', 'ü:ß@', '@', 'x@y@',
  'us%40er:p:w@'];
const hosts = [
  'example.com', 'EXAMPLE.COM', 'bücher.de', 'faß.de', 'xn--nxasmq6b.com', 'ＥＸＡＭＰＬＥ.com',
  '☃.net', 'Ⅷ.example', 'مثال.إختبار', 'שלום.com', 'a\u200Db.com', 'a\u200Cb.com', '日本語.jp',
  '%41.com', '%zz.com', 'ex%00ample', '%e2%98%83.com', 'a..b', '.', 'a.', 'xn--a.com',
  'xn--zca.com', 'localhost', 'LOCALHOST', '0x7f.1', '0300.0.0.1', '127.1', '4294967295',
  '4294967296', '1.2.3.4.5', '1.2.3.256', '0x100000000', '09.1', '1.2.3.08', '0xffffffff',
  '1.0x', '[::1]', '[1:2::3:4]', '[::ffff:1.2.3.4]', '[0:0:0:0:0:0:0:0]', '[1::]',
  '[::127.0.0.1]', '[1:0:0:2:0:0:0:3]', '[ABCD::EF]', '[1:2:3:4:5:6:7:8:9]', '[::1', '[1:::2]',
  '[::1.2.3]', '[x]', 'a b', 'a<b', 'a^b', 'a|b', 'a%b', '', 'ab\u00ADcd', 'Ü', '\uFF0E',
  'a\uFF61b', '\uD800x.com', 'a\u0000b', 'münchen', 'ΣΟΦΟΣ.gr', 'i̇.tr', '١٢٣.com',
];
const ports = ['', '', '', ':', ':80', ':443', ':21', ':0', ':65535', ':65536', ':8080', ':0080',
  ':99999999999', ':a', ':1a', ': 1'];
const paths = ['', '/', '/a/b', '/a/../b', '/./c/', '/%2e%2E/x', '/.%2e/y', '\\a\\b', '/ä ö',
  '/%zz', '/C|/x', '/c:/', '/a/./../..', '/{x}`^', '/%2F', '//x', '/a;b=c', '/\u0001', '/..',
  'rel/path', '../up', '?only', '#only', '/\u007F', '/ \u2028'];
const queries = ['', '', '?', '?q=1 2', '?\'"<>', '?%', '?a=b&c', '?é', '?#', '?`{}'];
const fragments = ['', '', '#', '#a b', '#`', '#ü', '#<>', '##', '#\u0000'];
const noise = ['\u0001', '\t', '\n', '\r', ' ', '\u001F', '\u0000', '\u00A0'];
const bases = [undefined, undefined, 'http://example.org/a/b?c#d', 'file:///C:/x/y',
  'sc://h/p/q', 'mailto:x', 'https://[::1]:8443/dir/', 'file://host/share/f'];

function insertNoise(s) {
  if (!chance(0.15) || s.length === 0) return s;
  const at = Math.floor(rand() * (s.length + 1));
  return s.slice(0, at) + pick(noise) + s.slice(at);
}

function makeInput() {
  let s;
  if (chance(0.12)) {
    s = pick(paths) + pick(queries) + pick(fragments);  // relative reference
  } else {
    s = pick(schemes) + pick(afterScheme) + pick(userinfo) + pick(hosts) + pick(ports) +
        pick(paths) + pick(queries) + pick(fragments);
  }
  s = insertNoise(s);
  if (chance(0.08)) s = pick(noise) + s;
  if (chance(0.08)) s = s + pick(noise);
  return s;
}

// JSON readers refuse lone surrogates; URL turns them into U+FFFD anyway.
const wellFormed = (s) => Buffer.from(s, 'utf8').toString('utf8');

const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];
const record = (u) => Object.fromEntries(fields.map((k) => [k, u[k]]));

function parse(input, base) {
  try {
    return base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    return null;
  }
}

// node 20 resolves a relative reference holding a "#" against a base with an opaque path
// ("a#b" against "mailto:x" gives "mailto:x/a#b"); the Standard allows only a lone fragment.
function opaqueBaseFault(input, base) {
  if (base !== 'mailto:x') return false;
  const trimmed = input.replace(/^[\u0000-\u0020]+/, '').replace(/[\t\n\r]/g, '');
  return !/^[A-Za-z][A-Za-z0-9+.-]*:/.test(trimmed) && !trimmed.startsWith('#') && trimmed.includes('#');
}

// Whether the input names a path after its host (or, relative, an absolute path): the Standard
// then always gives at least one segment.
function pathAfterHost(input) {
  let s = input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:/.exec(s);
  if (scheme) s = s.slice(scheme[0].length);
  if (!s.startsWith('//')) return s.startsWith('/');
  const end = s.slice(2).search(/[/?#]/);
  return end >= 0 && s[2 + end] === '/';
}

// node 20 drops the path of a non-special URL with a host when ".." climbs to its root
// ("sc://h/.." gives "sc://h"); the Standard keeps the empty segment ("sc://h/").
function dotDotFault(u, input) {
  return u !== null && !['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(u.protocol) &&
    u.href.startsWith(u.protocol + '//') && u.pathname === '' && pathAfterHost(input);
}

function urlCase(input, base) {
  const u = parse(input, base);
  const c = { input: wellFormed(input) };
  if (base !== undefined) c.base = base;
  c.node = u && record(u);
  c.expect = c.node;
  if (opaqueBaseFault(input, base)) {
    c.expect = null;
    c.note = 'a base with an opaque path takes only a lone fragment';
  } else if (dotDotFault(u, input)) {
    const fixed = new URL(u.href);
    fixed.pathname = '/';
    c.expect = record(fixed);
    c.note = "'..' at the root of a path leaves the empty segment";
  }
  return c;
}

const urls = [];
const seen = new Set();
const noted = new Map();
while (urls.length < 2500) {
  const input = makeInput();
  const base = pick(bases);
  const key = JSON.stringify([wellFormed(input), base]);
  if (seen.has(key)) continue;
  seen.add(key);
  const c = urlCase(input, base);
  // A few cases of each departure are enough.
  if (c.note) {
    if ((noted.get(c.note) || 0) >= 4) continue;
    noted.set(c.note, (noted.get(c.note) || 0) + 1);
  }
  urls.push(c);
}
for (const [input, base] of [['sc://h/..', undefined], ['/x#y', 'mailto:x']]) urls.push(urlCase(input, base));

const formChars = ['a', 'Z', '0', ' ', '+', '&', '=', '%', '*', '-', '.', '_', '~', '!', '\'',
  '(', ')', '/', '?', '#', 'é', '€', '😀', '\uD800', '\n', '\u0000', '"', ',', ';', ':', '@'];
const formText = () => {
  let s = '';
  for (let n = Math.floor(rand() * 6); n > 0; n--) s += pick(formChars);
  return s;
};

const forms = [];
for (let i = 0; i < 200; i++) {
  const pairs = [];
  for (let n = Math.floor(rand() * 4); n > 0; n--) pairs.push([formText(), formText()]);
  const params = new URLSearchParams();
  for (const [k, v] of pairs) params.append(k, v);
  const text = params.toString();
  forms.push({ pairs: pairs.map(([k, v]) => [wellFormed(k), wellFormed(v)]), node: text, expect: text });
}

const write = (name, cases) =>
  fs.writeFileSync(path.join(outDir, name), '[\n' + cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
fs.mkdirSync(outDir, { recursive: true });
write('node_url.json', urls);
write('node_form.json', forms);
