// A 13 MB write frame parsed by the host's frame parser and by node's JSON.parse, in alternating
// rounds of one run. Prints each round's median milliseconds, then the medians and the ratio.
//
//   node bench/isolation/parse.js [PARSE_BINARY] [--rounds N]
// PARSE_BINARY defaults to build/release/bin/qvn_bench_frame_parse.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const args = process.argv.slice(2);
const at = args.indexOf('--rounds');
const rounds = at < 0 ? 5 : Number(args.splice(at, 2)[1]);
const repo = path.resolve(__dirname, '..', '..');
const binary = path.resolve(args[0] || path.join(repo, 'build/release/bin/qvn_bench_frame_parse'));
const perRound = 9;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-parse-bench-'));
const file = path.join(work, 'frame.json');
const content = Buffer.alloc(Math.floor(13e6 * 3 / 4), 7).map((_, i) => (i * 7919) & 0xff).toString('base64');
const frame = JSON.stringify({ type: 'bridge_exec', reqId: 'r-big', kind: 'write', path: 'big.bin',
                               contentB64: content, expiresAt: Date.now() + 60000 });
fs.writeFileSync(file, frame);

function nodeMedian() {
  const text = fs.readFileSync(file, 'utf8');
  const ms = [];
  for (let i = 0; i < perRound; i++) {
    const t0 = process.hrtime.bigint();
    const value = JSON.parse(text);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (value.kind !== 'write') throw new Error('bad parse');
  }
  return median(ms);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const seen = { qvn: [], node: [] };
console.log(`frame: ${(frame.length / 1e6).toFixed(1)} MB`);
for (let r = 0; r < rounds; r++) {
  const ours = Number(execFileSync(binary, [file, String(perRound)]).toString());
  const theirs = nodeMedian();
  seen.qvn.push(ours);
  seen.node.push(theirs);
  console.log(`round ${r + 1} qvn ${ours.toFixed(2)} ms  node ${theirs.toFixed(2)} ms`);
}
const q = median(seen.qvn);
const n = median(seen.node);
console.log(`median qvn ${q.toFixed(2)} ms  node ${n.toFixed(2)} ms`);
console.log(`ratio (node / qvn parse time): ${(n / q).toFixed(2)}x`);
fs.rmSync(work, { recursive: true, force: true });
