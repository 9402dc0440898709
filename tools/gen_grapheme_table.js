#!/usr/bin/env node
// Regenerates tests/data/app/grapheme_clip.json with node 20:
//   node tools/gen_grapheme_table.js
// How many user-perceived characters (extended grapheme clusters, Intl.Segmenter) a text has and
// where a cut after the first `limit` of them falls, for the task window's clipping of long
// texts. A text is a run of `filler` plain letters followed by atoms of the list, so the cases
// stay small while the cut lands among combining marks, Hangul jamo, emoji sequences and
// flags, near the window's two limits (4000 and 20000) and at small ones. The atoms avoid the
// characters whose rules changed in recent Unicode versions (Indic conjuncts, new emoji), where
// node's ICU and the system's may disagree.
'use strict';
const fs = require('fs');
const path = require('path');
const { seededRandom } = require('./seeded_random');

const atoms = ['a', 'Z', ' ', '\r', '\n', '\r\n', '\u0301', '\u0308', '\u00e9', '\u1100', '\u1161', '\u11a8',
  '\uac00', '\uac01', '\ud55c', '\u{1f44d}', '\u{1f3fd}', '\u200d', '\u2764', '\ufe0f', '\u{1f468}', '\u{1f469}',
  '\u{1f467}', '\u{1f1f0}', '\u{1f1f7}', '\u0e01', '\u0e33', '\u4e2d', '\u0915', '\u093f', '\u0600', '\t'];
const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });
const r = seededRandom(35);

function makeCase(filler, tail, limit) {
  const text = 'a'.repeat(filler) + tail.map((i) => atoms[i]).join('');
  const clusters = [...segmenter.segment(text)].map((s) => s.segment);
  const clipped = clusters.length > limit;
  const kept = clipped ? clusters.slice(0, limit).join('') : text;
  return { filler, tail, limit, count: clusters.length, clipped, keptBytes: Buffer.byteLength(kept, 'utf8') };
}

function randomTail(n) {
  return Array.from({ length: n }, () => r.int(0, atoms.length - 1));
}

const cases = [];
for (let i = 0; i < 60; i++) {
  const tail = randomTail(r.int(1, 40));
  cases.push(makeCase(0, tail, r.int(1, 30)));
}
for (const limit of [4000, 20000]) {
  for (let i = 0; i < 12; i++) cases.push(makeCase(limit - r.int(1, 40), randomTail(r.int(20, 90)), limit));
  cases.push(makeCase(limit, [], limit));
  cases.push(makeCase(limit + 1, [], limit));
  cases.push(makeCase(limit - 1, [6], limit)); // a combining mark joins the last letter
  cases.push(makeCase(limit - 1, [23, 24], limit)); // one flag as the last character
  cases.push(makeCase(limit - 1, [5, 5], limit)); // CR LF is one character
}
const out = path.join(__dirname, '..', 'tests', 'data', 'app', 'grapheme_clip.json');
fs.writeFileSync(out, JSON.stringify({ atoms, cases }) + '\n');
