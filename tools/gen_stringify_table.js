#!/usr/bin/env node
// Regenerates the browser's JavaScript-value tables with node 20:
//   node tools/gen_stringify_table.js
// tests/data/browser/stringify.json: the JSON text JSON.stringify gives for numbers, strings and
// insertion-ordered objects, the oracle of the browser's result records.
// Cases (fn, args, node, expect[, note]):
//   number  args [IEEE-754 bits in hex]           node: JSON.stringify(v)
//   string  args [JSON.stringify(s)]              node: JSON.stringify(s)
//   object  args [JSON text of a value shape]      node: JSON.stringify of the built object
// A value shape is a string, true, false, null, {"num": bits}, {"obj": [[key, shape], ...]} (members
// in that order), {"list": [shape, ...]} or {"plain": value} (a plain value, objects with sorted
// keys). Text in the system is UTF-8, which cannot hold a lone surrogate: such text arrives with
// U+FFFD in its place, so those cases expect the text of the well-formed string and carry a note.
'use strict';
const fs = require('fs');
const path = require('path');

const outFile = path.join(__dirname, '..', 'tests', 'data', 'browser', 'stringify.json');

const { rand, pick, int } = require('./seeded_random').seededRandom(20261217);

const view = new DataView(new ArrayBuffer(8));
const bitsOf = (v) => { view.setFloat64(0, v); return view.getBigUint64(0).toString(16).padStart(16, '0'); };
const fromBits = (b) => { view.setBigUint64(0, b); return view.getFloat64(0); };
const randomBits = () => (BigInt(Math.floor(rand() * 2 ** 32)) << 32n) | BigInt(Math.floor(rand() * 2 ** 32));

const LONE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const wellFormed = (s) => s.toWellFormed();

// ---- numbers ----
const special = [
  0, -0, NaN, Infinity, -Infinity, 1, -1, 0.1, 0.2, 0.1 + 0.2, 1 / 3, 100, 1e2, 123.456, -1.5,
  1e20, 1e21, 1e22, 9.999999999999999e20, 1.5e21, 1e-6, 1e-7, 1.5e-7, 5e-7, 0.000001, 0.0000012345,
  5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
  2 ** 53, 2 ** 53 + 2, 2 ** 63, 2 ** 64, -(2 ** 31), 4294967295, 1e15, 1e16, 1e17, 123e-20,
  4.35, 0.5, 25, 1.25e25, 12345678901234567890, 6.02214076e23, 1e300, 1e-300,
];
const numbers = [...special];
for (let i = 0; i < 150; i++) numbers.push(fromBits(randomBits()));
for (let i = 0; i < 150; i++) numbers.push((rand() < 0.5 ? -1 : 1) * int(0, 999999) / 1000 * 10 ** int(-30, 30));
for (let i = 0; i < 50; i++) numbers.push(int(-1e9, 1e9));

// ---- strings ----
const atoms = ['a', 'Z', '0', ' ', '"', '\\', '/', '\n', '\r', '\t', '\b', '\f', '\v', '\u0000', '\u0001',
  '\u001f', '\u007f', '\u0080', '\u00a0', 'é', 'ß', '\u2028', '\u2029', '한', '😀', '\ud800', '\udfff',
  '\ud83d', '\ude00', '\ufeff', '\ufffd', '<', '&', "'", '`', '${', 'Σ'];
const randomString = (lo, hi) => {
  let s = '';
  for (let n = int(lo, hi); n > 0; --n) s += pick(atoms);
  return s;
};
const strings = ['', 'plain', '"quoted"', 'back\\slash', 'line\nfeed', '\u001f', 'é', '\ud800', '\udc00',
  'a\ud800b', '\ud83d\ude00', '\ude00\ud83d', '\u2028\u2029', 'tab\there', '\u0000\u0008\u000b\u000c\u000e'];
for (let i = 0; i < 150; i++) strings.push(randomString(1, 8));

// ---- objects ----
const keyAtoms = ['a', 'b', 'ok', 'i', 'type', 'error', 'é', '"', '\\', '\n', '\u001f', ' ', 'Σ', '😀', '\ud800'];
// Keys that look like array indices are ordered first by JavaScript objects, so they are avoided.
const randomKey = () => { let k = ''; for (let n = int(0, 3); n > 0; --n) k += pick(keyAtoms); return k; };

function randomPlain(depth) {
  const r = rand();
  if (r < 0.2) return int(-1000, 1000) / pick([1, 4, 1000]);
  if (r < 0.4) return randomString(0, 3).toWellFormed();
  if (r < 0.5) return pick([true, false, null]);
  if (depth > 1 || r < 0.75) return Array.from({ length: int(0, 3) }, () => randomPlain(depth + 1));
  const o = {};
  for (const k of Array.from({ length: int(0, 3) }, () => randomKey().toWellFormed()).sort()) o[k] = randomPlain(depth + 1);
  return o;
}

// A value shape and the JavaScript value it stands for.
function randomShape(depth) {
  const r = rand();
  if (r < 0.2) { const v = pick(numbers); return [{ num: bitsOf(v) }, v]; }
  if (r < 0.4) { const s = randomString(0, 4); return [s, s]; }
  if (r < 0.45) { const v = pick([true, false, null]); return [v, v]; }
  if (r < 0.6) { const v = randomPlain(depth); return [{ plain: v }, v]; }
  if (depth > 2 || r < 0.8) return randomObj(depth + 1);
  const items = Array.from({ length: int(0, 3) }, () => randomShape(depth + 1));
  return [{ list: items.map((x) => x[0]) }, items.map((x) => x[1])];
}

function randomObj(depth) {
  const members = [];
  const value = {};
  for (let n = int(0, 5); n > 0; --n) {
    const key = randomKey();
    if (key in value) continue;  // repeated keys are tested by hand in C++
    const [shape, v] = randomShape(depth);
    members.push([key, shape]);
    value[key] = v;
  }
  return [{ obj: members }, value];
}

const objects = [[{ obj: [] }, {}], [{ list: [] }, []]];
for (let i = 0; i < 120; i++) objects.push(randomObj(0));

// ---- cases ----
function caseOf(fn, arg, nodeText, wellFormedText) {
  const c = { fn, args: [arg], node: nodeText, expect: wellFormedText };
  if (nodeText !== wellFormedText) c.note = 'lone surrogates reach UTF-8 text as U+FFFD';
  return c;
}
const wellFormedDeep = (v) => JSON.parse(JSON.stringify(v, (_k, x) => (typeof x === 'string' ? x.toWellFormed() : x)));
const replaceKeys = (v) => {
  if (Array.isArray(v)) return v.map(replaceKeys);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k.toWellFormed(), replaceKeys(x)]));
  return v;
};

const cases = [];
for (const v of numbers) cases.push(caseOf('number', bitsOf(v), JSON.stringify(v), JSON.stringify(v)));
for (const s of strings) cases.push(caseOf('string', JSON.stringify(s), JSON.stringify(s), JSON.stringify(wellFormed(s))));
for (const [shape, v] of objects) {
  cases.push(caseOf('object', JSON.stringify(shape), JSON.stringify(v), JSON.stringify(wellFormedDeep(replaceKeys(v)))));
}
if (!cases.some((c) => LONE.test(JSON.parse(c.node)))) throw new Error('no lone surrogate case');
fs.writeFileSync(outFile, JSON.stringify(cases, null, 1) + '\n');
console.log(`stringify.json: ${cases.length} cases`);

// tests/data/browser/js_value.json: Number(text) (as IEEE-754 bits) and text.toLowerCase().
// Radix literals are accumulated digit by digit in double precision by the system, which differs
// from JavaScript's correctly rounded value once they need more than 53 bits: those carry a note.
function accumulated(text) {
  const t = text.trim();
  const base = { x: 16, X: 16, o: 8, O: 8, b: 2, B: 2 }[t[1]];
  if (t[0] !== '0' || !base || t.length < 3) return null;
  let v = 0;
  for (const ch of t.slice(2)) {
    const d = parseInt(ch, 36);
    if (!(d < base)) return NaN;
    v = v * base + d;
  }
  return v;
}
const numberTexts = ['', '   ', ' \n42\n ', '\u00a0\ufeff7\u2029', '\u00857', '0x1F', '0X', '0x', '-0x10', '+0x10',
  '0b102', '0b101', '0o17', '0O8', '0xg', '00x1', '1e', '1e+', '1E3', '.5', '5.', '.', '+.5', '-.5e-3', '+Infinity',
  '-Infinity', 'Infinity', 'infinity', 'inf', 'nan', 'NaN', '1 2', '1_000', '1..2', '0.0.1', '-0', '+0', '-', '+',
  '++1', '--1', '007', '1e400', '-1e400', '1e-400', '-1e-400', '0.000000000000000000001e421', '123456789e-500',
  '9007199254740993', '0x20000000000001', '0xFFFFFFFFFFFFFFFFF', '0x' + 'f'.repeat(300), '0b' + '1'.repeat(60) + '1',
  '0o777777777777777777777', '0xbf5b0e892dba049a87ee', '0o7477207643341316254073537', '1e99999999999999999999', '1e-99999999999999999999', '0e99999999999999999999',
  '2.2250738585072011e-308', '4.9406564584124654e-324', '1.7976931348623158e308', '1.7976931348623159e308',
  '0.1', '3.14159', '  -12.5e+2  ', '\t\v\f\r 8 \u3000', '1,5', '0x1.8', '١', '12px', 'e5'];
for (let i = 0; i < 60; i++) numberTexts.push((rand() < 0.3 ? '-' : '') + int(0, 99999) + (rand() < 0.5 ? '.' + int(0, 9999) : '') + (rand() < 0.5 ? 'e' + int(-340, 330) : ''));
for (let i = 0; i < 20; i++) numberTexts.push('0x' + Array.from({ length: int(15, 22) }, () => pick([...'0123456789abcdefABCDEF'])).join(''));
const lowerTexts = ['', 'ABC', 'ÀÉÎ', 'İstanbul', 'ΣΑΣ', 'ΟΔΟΣ Σ', 'ΑΣ.', 'Σ', 'aΣ b', 'ǅ', 'ẞ', 'Ⅻ', '𐐀', 'ＡＢＣ', 'Ω', 'K',
  'I\u0307', 'ΑΣ\u0301', 'ΑΣ😀', 'MixedCase 123'];
const valueCases = [];
for (const text of numberTexts) {
  const n = Number(text);
  const mine = accumulated(text);
  const c = { fn: 'string_to_number', args: [text], node: bitsOf(n), expect: bitsOf(mine === null ? n : mine) };
  if (c.node !== c.expect) c.note = 'radix literal accumulated in double precision';
  valueCases.push(c);
}
for (const text of lowerTexts) valueCases.push({ fn: 'js_to_lower', args: [text], node: text.toLowerCase(), expect: text.toLowerCase() });
fs.writeFileSync(path.join(path.dirname(outFile), 'js_value.json'), JSON.stringify(valueCases, null, 1) + '\n');
console.log(`js_value.json: ${valueCases.length} cases`);
