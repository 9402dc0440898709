#!/usr/bin/env node
// Regenerates tests/data/js/utf16_sort.json with node 20:
//   node tools/gen_sort_table.js
// Lists of names sorted by JavaScript's default sort (UTF-16 code units), the order code
// navigation gives its files in. The atoms cover the places where UTF-16 order differs from
// code-point order: U+E000..U+FFFF against characters above U+FFFF.
'use strict';
const fs = require('fs');
const path = require('path');

const atoms = ['a', 'Z', '.', '/', '_', '0', '\u00e9', '\u07ff', '\u0800', '\ud7ff', '\ue000', '\uff61',
  '\ufffd', '\uffff', '\u{10000}', '\u{1f600}', '\u{10ffff}', '\u4e2d'];
const lists = [['Z.ts', 'a.ts', '\u{1f600}.ts', '\uff61.ts', 'src/a.ts', 'src.ts', 'src-a.ts']];
// Every atom and every pair of atoms, listed back to front.
const pairs = [...atoms];
for (const x of atoms) for (const y of atoms) pairs.push(x + y);
lists.push(pairs.reverse());
const cases = lists.map((input) => ({ input, node: [...input].sort() }));
fs.writeFileSync(path.join(__dirname, '..', 'tests', 'data', 'js', 'utf16_sort.json'),
  JSON.stringify(cases, null, 1) + '\n');
