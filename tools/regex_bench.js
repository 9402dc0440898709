#!/usr/bin/env node
// node's side of bench/regex_bench.cpp: the same patterns tested against every line of the same
// corpus. Prints matches and ns per line for each pattern.
'use strict';
const fs = require('fs');
const path = require('path');

const dir = process.argv[2] || '/usr/include/c++/12/bits';
const patterns = [
  ['literal', 'TODO', ''],
  ['literal_long', '_GLIBCXX_NOEXCEPT', ''],
  ['literal_led', 'return\\s+_M_\\w+;', ''],
  ['literal_icase', 'noexcept', 'i'],
  ['word_boundary', '\\bconst\\s+\\w+&', ''],
  ['anchored', '^\\s*#\\s*include\\s*<', ''],
  ['class_led', '[A-Z]\\w+_type\\b', ''],
  ['groups', '(\\w+)::(\\w+)\\(', ''],
  ['alternation', 'template|typename|operator', ''],
  ['dot_star', 'if.*\\) *\\{$', ''],
];

const files = fs.readdirSync(dir).filter((f) => f.endsWith('.h')).sort();
const lines = [];
for (const f of files) lines.push(...fs.readFileSync(path.join(dir, f), 'utf8').split('\n'));

for (const [name, source, flags] of patterns) {
  const re = new RegExp(source, flags);
  let matches = 0;
  const pass = () => {
    matches = 0;
    for (const line of lines) if (re.test(line)) matches++;
  };
  for (let k = 0; k < 3; k++) pass();  // warm up the JIT
  const rounds = 10;
  const t0 = process.hrtime.bigint();
  for (let k = 0; k < rounds; k++) pass();
  const ns = Number(process.hrtime.bigint() - t0) / rounds / lines.length;
  console.log(`${name.padEnd(14)} matches ${String(matches).padStart(6)}  ${ns.toFixed(1)} ns/line`);
}
