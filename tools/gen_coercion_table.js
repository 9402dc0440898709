#!/usr/bin/env node
// Regenerates tests/data/coercion_table.json with node as the oracle for how a JavaScript reader
// sees a bridge_exec frame:
//   numbers: IEEE-754 bit patterns and the text String(v) gives for them;
//   frames:  frame texts, whether JSON.parse accepts them, and the request record a JavaScript
//            reader derives from the parsed value (truthiness, typeof and String decide).
// Usage: node tools/gen_coercion_table.js > tests/data/coercion_table.json
'use strict';

// ---- numbers ---------------------------------------------------------------------------------

const view = new DataView(new ArrayBuffer(8));
const bitsOf = (v) => { view.setFloat64(0, v); return view.getBigUint64(0).toString(16).padStart(16, '0'); };
const fromBits = (b) => { view.setBigUint64(0, b); return view.getFloat64(0); };

let seed = 0x9e3779b97f4a7c15n;
const mask = (1n << 64n) - 1n;
function next64() {  // xorshift64*, fixed seed: the table is the same on every run
  seed ^= seed >> 12n; seed ^= (seed << 25n) & mask; seed ^= seed >> 27n;
  return (seed * 0x2545f4914f6cdd1dn) & mask;
}

const special = [
  0, -0, NaN, Infinity, -Infinity, 1, -1, 0.1, 0.2, 0.1 + 0.2, 1 / 3, 2 / 3, 100, 1e2, 123.456,
  1e20, 1e21, 1e22, 123456789012345680000, 1.5e21, 9.999999999999999e20, 1e-6, 1e-7, 1.5e-7,
  0.000001, 0.0000012345, 1e-5, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
  1.7976931348623157e308, -1.7976931348623157e308, 2 ** 53, 2 ** 53 + 2, 2 ** 63, 2 ** 64, -(2 ** 31),
  2 ** 31 - 1, 4294967295, 1e15, 1e16, 1e17, 123e-20, 5e-7, 4.35, 0.5, 25, 1.25e+25, 9007199254740993,
  12345678901234567890, 1.2345678901234568e+23, 1e300, 1e-300, 299792458, 6.02214076e23,
];
const numbers = [];
for (const v of special) numbers.push(v);
for (let i = 0; i < 300; i++) numbers.push(fromBits(next64()));  // any double, mostly huge or tiny
for (let i = 0; i < 200; i++) {  // decimals of every magnitude around the notation boundaries
  const mantissa = Number(next64() % 1000000n) / 1000;
  const exp = Number(next64() % 60n) - 30;
  numbers.push((Number(next64() % 2n) ? -1 : 1) * mantissa * 10 ** exp);
}
for (let i = 0; i < 100; i++) numbers.push(Number(next64() >> 11n));  // integers up to 2^53

// ---- frames ----------------------------------------------------------------------------------

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const kinds = ['exec', 'read', 'write', 'list', 'listAll', 'delete', 'task_end', 'worktree', 'folders',
  'lsp_diagnostics', 'code_nav', 'test_runner', 'browser'];

// JSON text with object members in sorted key order, as the C++ side stores objects.
function sortedStringify(v) {
  return JSON.stringify(v, (_k, x) => (x && typeof x === 'object' && !Array.isArray(x))
    ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]])) : x);
}
const shown = (v) => (typeof v === 'number' ? String(v)
  : (v && typeof v === 'object') || v === true ? sortedStringify(v) : String(v));

// The reader a JavaScript service-side counterpart would write.
function readFrame(value) {
  const o = value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  const get = (k) => (has(o, k) ? o[k] : undefined);
  let bad = null;
  const mark = (k) => { if (bad === null) bad = k; };
  const text = (v, k) => { if (!v) return null; if (typeof v === 'string') return v; mark(k); return null; };
  const rec = {};
  const kind = get('kind');
  rec.kind = typeof kind === 'string' && kinds.includes(kind) ? kind : null;
  rec.kind_text = typeof kind === 'string' ? kind : shown(kind);
  if (kind && typeof kind !== 'string') mark('kind');
  for (const k of ['path', 'folder', 'contentB64', 'command', 'op', 'taskId']) rec[k] = text(get(k), k);
  const pattern = get('pattern');
  if (pattern === undefined || pattern === null) rec.pattern = '';
  else if (typeof pattern === 'string' || !pattern) rec.pattern = String(pattern);
  else { rec.pattern = ''; mark('pattern'); }
  rec.glob = text(get('glob'), 'glob');
  const max = get('maxResults');
  rec.maxResults = max && typeof max === 'number' ? String(max) : null;
  if (max && typeof max !== 'number') mark('maxResults');
  const paths = get('paths');
  rec.paths = Array.isArray(paths) ? paths.slice(0, 60).map((p) => text(p, 'paths')) : [];
  const reqId = get('reqId');
  rec.reqId = typeof reqId === 'string' && reqId ? reqId : null;
  const expiresAt = get('expiresAt');
  rec.expiresAt = typeof expiresAt === 'number' ? String(expiresAt) : null;
  const op = get('op');
  rec.op_text = typeof op === 'string' ? op : shown(op);
  rec.ignoreCase = !!get('ignoreCase');
  for (const k of ['actions', 'sitePolicy', 'approvedHosts', 'approvedUploads']) {
    rec[k] = has(o, k) ? sortedStringify(o[k]) : null;
  }
  rec.bad_field = bad;
  return rec;
}

// Member values written as JSON text, so number spellings such as 1E2 reach both readers as-is.
const pool = ['null', 'true', 'false', '0', '-0', '0.0', '-0.0', '1', '-1', '2.5', '1E2', '1e21', '1e-7',
  '1e-400', '12345678901234567890', '123456789012345678901234', '""', '"x"', '"0"', '"false"', '"10"',
  '"Read"', '"read"', '"listAll"', '"é\\u00e9"', '"\\u0000"', '[]', '[1]', '{}', '{"b":1,"a":[1E2,"s"]}',
  '[null,"",0,"a",false]'];
const keys = ['kind', 'path', 'folder', 'contentB64', 'command', 'op', 'taskId', 'pattern', 'glob',
  'maxResults', 'paths', 'reqId', 'expiresAt', 'ignoreCase', 'actions', 'sitePolicy', 'approvedHosts',
  'approvedUploads'];

const frames = [];
for (const key of keys) {
  for (const v of pool) frames.push(`{"type":"bridge_exec","kind":"read","${key}":${v}}`.replace('"kind":"read","kind"', '"kind"'));
}
// Two wrong-typed members at a time, the later one written first: the earlier in lookup order wins.
const badable = ['kind', 'path', 'folder', 'contentB64', 'command', 'op', 'taskId', 'pattern', 'glob',
  'maxResults', 'paths'];
const wrong = (k) => (k === 'paths' ? '[true]' : k === 'maxResults' ? '"10"' : 'true');
for (let i = 0; i + 1 < badable.length; i++) {
  for (let j = i + 1; j < badable.length; j++) {
    frames.push(`{"${badable[j]}":${wrong(badable[j])},"${badable[i]}":${wrong(badable[i])}}`);
  }
}
const many = (n, last) => `[${Array.from({ length: n - 1 }, (_, i) => `"p${i}"`).concat(last).join(',')}]`;
frames.push(
  '[]', '5', '"read"', 'null', 'true', '{}',
  '{"kind":"read","kind":"write"}',
  '{"kind":5,"path":1,"folder":true}',
  '{"kind":"exec","command":["ls"],"folder":true}',
  '{"kind":"code_nav","maxResults":"10","pattern":{},"glob":3}',
  `{"kind":"lsp_diagnostics","paths":${many(61, '{}')}}`,
  `{"kind":"lsp_diagnostics","paths":${many(60, '{}')}}`,
  `{"kind":"lsp_diagnostics","paths":${many(60, '""')}}`,
  '{"kind":"read","paths":"a.ts","ignoreCase":"0"}',
  '{"kind":"browser","actions":null,"sitePolicy":{"z":{"y":[1E2,-0.0]},"a":1},"approvedHosts":[],"approvedUploads":false}',
  '{"kind":"code_nav","op":"","reqId":7,"expiresAt":"123"}',
  '{"kind":"code_nav","op":0,"reqId":"","expiresAt":0}',
  '{"kind":"read","path":"a\\"b\\\\c\\n\\t\\u001f\\ud83d\\ude00"}',
  '{"kind":{"k":[true,{"z":1e-7,"a":null}]},"op":[1.5e300]}',
  '{"kind":"worktree","op":1e21,"taskId":"t-1"}',
  '{"KIND":"read","Path":"x","kind ":"read"}',
  '{"kind":["a\\"\\\\\\n\\u001f\\u007f é\\u2028",{"\\n":"\\b\\f\\r\\t"}],"op":{"é":-1.25e-7}}',
);

const table = {
  numbers: numbers.map((v) => ({ bits: bitsOf(v), string: String(v) })),
  frames: frames.map((text) => {
    let value;
    try { value = JSON.parse(text); } catch { return { text, parses: false }; }
    return { text, parses: true, record: readFrame(value) };
  }),
};
process.stdout.write(JSON.stringify(table, null, 1) + '\n');
