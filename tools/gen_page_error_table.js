#!/usr/bin/env node
// Regenerates the table of JavaScript engine texts that the browser actions give in place of a
// fault in the page's code, with node 20 (the same V8 engine as the browser):
//   node tools/gen_page_error_table.js
// tests/data/browser/page_errors.json:
//   read      [[base, property, message], ...]  reading a property of null or undefined
//   iterate   [[name, message], ...]            for..of over an undefined local of that name
//   buffer    message                           Buffer.from(undefined, "base64")
//   upperUnit [[character, unit], ...]          first UTF-16 unit of the character's toUpperCase()
'use strict';
const fs = require('fs');
const path = require('path');

const outFile = path.join(__dirname, '..', 'tests', 'data', 'browser', 'page_errors.json');

const messageOf = (fn) => {
  try {
    fn();
  } catch (e) {
    return e.message;
  }
  throw new Error('no error thrown');
};

const read = [];
for (const base of [null, undefined]) {
  for (const property of ['role', 'content', 'objectId', 'find']) {
    read.push([String(base), property, messageOf(() => base[property])]);
  }
}

const iterate = [];
{
  const nodes = undefined;
  iterate.push(['nodes', messageOf(() => { for (const n of nodes) void n; })]);
}

const buffer = messageOf(() => Buffer.from(undefined, 'base64'));

const upperUnit = [];
for (const ch of ['a', 'z', 'A', '1', ' ', 'é', 'ß', 'ǆ', 'ﬀ', 'ı', 'ÿ', 'σ', 'ς', '한', '😀', '\r']) {
  upperUnit.push([ch, ch.toUpperCase().charCodeAt(0)]);
}

fs.writeFileSync(outFile, JSON.stringify({ read, iterate, buffer, upperUnit }, null, 1) + '\n');
