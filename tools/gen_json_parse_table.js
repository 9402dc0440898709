#!/usr/bin/env node
// Regenerates tests/data/js/json_parse.json with node 20: how JSON.parse reads the texts that
// config files such as package.json may hold.
//   node tools/gen_json_parse_table.js
// Each case holds the text and node's result: {"ok": false} when JSON.parse throws, otherwise
// {"ok": true, "value": ...} with object keys sorted, unpaired surrogates as U+FFFD, and the
// numbers JSON has no form for as the strings "Infinity", "-Infinity" and "-0".
'use strict';
const fs = require('fs');
const path = require('path');

const texts = [
  '{"scripts":{"test":"jest"}}',
  '\ufeff{"scripts":{"test":"jest"}}',
  ' \t\r\n{"a":1}\n ',
  '{"scripts":{"test":"jest"},"scripts":{"test":"node --test"}}',
  '{"scripts":{"test":"a","test":"b"}}',
  '{"a":"\\ud800"}',
  '{"a":"\\udc00x\\ud83d\\ude00\\ud83d"}',
  '{"a":"\\\\ud800"}',
  '{"a":"\\"\\ud800\\""}',
  '{"a":1e999,"b":-1e999}',
  '[1e400,-1E+400,1e-400,-1e-400,2e-324,3e-324]',
  '[1.7976931348623157e308,1.7976931348623159e308,-1.7976931348623159e308]',
  '[' + '1'.repeat(400) + ',-' + '9'.repeat(310) + '.5,' + '1'.repeat(400) + 'e-300]',
  '[0e99999999999999999999,1e-99999999999999999999,1e99999999999999999999,0.000001e310]',
  '{"1e999":"1e999","a":[{"b":1e999}],"c":"\\\\"}',
  '1e999',
  '{"a":1e999,}',
  '[1e999 1]',
  '{"a":12345678901234567890123}',
  '{"a":-0,"b":0.1e1,"c":1E-2}',
  '{"a":1,}',
  '[1,]',
  '{"a":01}',
  '{"a":.5}',
  '{"a":+1}',
  "{'a':1}",
  '{"a":1}// note',
  '{"a":1} x',
  '{"a":"tab\there"}',
  '{"a":"\\x41"}',
  '{"a":"\\u00e9\\u0000"}',
  '\u00a0{"a":1}',
  '{"a":1}\u2028',
  'null',
  '"text"',
  '',
  '{"__proto__":{"test":"x"}}',
  '{"a":[{"b":[]}],"c":{"d":null,"e":true}}',
  // Not numbers, whatever their exponent: the grammar decides before the value is read.
  '-001e400',
  '1e4001.',
  '-1e4001e+',
  '-.51e400',
  '1.797693134861e+23157e308',
  '[01e400]',
  '[1.e400]',
  '[1e400.5]',
  '[1e+-400]',
  '[--1e400]',
  '[1e400e1]',
  '{"a":1E400E}',
  '[0.0e400,-0e400,1.5E+400,-9.9e-400,10e308,0.1e310]',
];

function canonical(v) {
  if (typeof v === 'string') return v.toWellFormed();
  if (typeof v === 'number') return Object.is(v, -0) || !Number.isFinite(v) ? String(Object.is(v, -0) ? '-0' : v) : v;
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === 'object') {
    const out = Object.create(null);  // so "__proto__" stays an own member
    for (const k of Object.keys(v).sort()) out[k.toWellFormed()] = canonical(v[k]);
    return out;
  }
  return v;
}

const cases = texts.map((text) => {
  try {
    return { text, node: { ok: true, value: canonical(JSON.parse(text)) } };
  } catch {
    return { text, node: { ok: false } };
  }
});

const out = path.join(__dirname, '..', 'tests', 'data', 'js', 'json_parse.json');
fs.writeFileSync(out, JSON.stringify({ generator: 'tools/gen_json_parse_table.js', node: process.version, cases }, null, 1) + '\n');
