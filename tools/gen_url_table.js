#!/usr/bin/env node
// Generates tests/data/url/node_url_table.json: what node's URL and URLSearchParams give for
// generated inputs (international hosts, IPv4 and IPv6 forms, percent escapes, backslashes,
// C0 controls, ports). The C++ differential test reads the committed table.
//   node tools/gen_url_table.js > tests/data/url/node_url_table.json
'use strict';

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

// JSON text cannot carry lone surrogates reliably; URL turns them into U+FFFD anyway.
const wellFormed = (s) => Buffer.from(s, 'utf8').toString('utf8');

// node 20 drops the path of a non-special URL with a host when ".." climbs to its root
// ("sc://h/.." gives "sc://h"); the URL Standard leaves the empty segment ("sc://h/"). Such
// inputs are left out; tests/data/url/node_divergences.json keeps examples.
function nodeDotDotFault(u, input) {
  return !['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(u.protocol) &&
    u.href.startsWith(u.protocol + '//') && u.pathname === '' && /\.\.|%2e/i.test(input);
}

function urlCase(input, base) {
  const entry = { input: wellFormed(input) };
  if (base !== undefined) entry.base = base;
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    entry.failure = true;
    return entry;
  }
  if (nodeDotDotFault(u, input)) return null;
  for (const k of ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname',
    'port', 'pathname', 'search', 'hash']) entry[k] = u[k];
  return entry;
}

const formChars = ['a', 'Z', '0', ' ', '+', '&', '=', '%', '*', '-', '.', '_', '~', '!', '\'',
  '(', ')', '/', '?', '#', 'é', '€', '😀', '\uD800', '\n', '\u0000', '"', ',', ';', ':', '@'];
function formText() {
  let s = '';
  const n = Math.floor(rand() * 6);
  for (let i = 0; i < n; i++) s += pick(formChars);
  return s;
}

// node 20 resolves any relative reference holding a "#" against a base with an opaque path
// ("mailto:x" + "a#b" gives "mailto:x/a#b"); the URL Standard accepts only a lone fragment there.
// Such inputs are left out; tests/data/url/node_divergences.json keeps one as an example.
function nodeOpaqueBaseFault(input, base) {
  if (base !== 'mailto:x') return false;
  const trimmed = input.replace(/^[\u0000-\u0020]+/, '').replace(/[\t\n\r]/g, '');
  return !/^[A-Za-z][A-Za-z0-9+.-]*:/.test(trimmed) && !trimmed.startsWith('#') && trimmed.includes('#');
}

const urls = [];
const seen = new Set();
while (urls.length < 2500) {
  const input = makeInput();
  const base = pick(bases);
  if (nodeOpaqueBaseFault(input, base)) continue;
  const key = JSON.stringify([wellFormed(input), base]);
  if (seen.has(key)) continue;
  seen.add(key);
  const entry = urlCase(input, base);
  if (entry) urls.push(entry);
}

const forms = [];
for (let i = 0; i < 200; i++) {
  const pairs = [];
  const n = Math.floor(rand() * 4);
  for (let j = 0; j < n; j++) pairs.push([formText(), formText()]);
  const params = new URLSearchParams();
  for (const [k, v] of pairs) params.append(k, v);
  forms.push({ pairs: pairs.map(([k, v]) => [wellFormed(k), wellFormed(v)]), output: params.toString() });
}

process.stdout.write(JSON.stringify({ node: process.version, urls, forms }, null, 0)
  .replace(/\},\{/g, '},\n{') + '\n');
