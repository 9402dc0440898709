// Small `read` requests, one after another, from the same node service to two bridges, each in
// a process of its own: the real host (started through the library interface) and a minimal
// node bridge (ws + fs.readFileSync). Prints each round, then the median figures and the ratio.
//
//   node bench/read_road/run.js [HOST_BINARY] [--rounds N] [--count N]
// HOST_BINARY defaults to build/release/bin/qvn_bench_bridge_host.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { round: roadRound, commandLine } = require('../road_round.js');

const cli = commandLine(process.argv);
const rounds = cli.number('--rounds', 3);
const count = cli.number('--count', 20000);
const warmup = Math.max(500, Math.floor(count / 10));
const hostBinary = cli.hostBinary();
const files = 16;
const key = 'sk-bench-read';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-read-bench-'));
const folder = path.join(work, 'folder');
const home = path.join(work, 'home');
fs.mkdirSync(folder);
fs.mkdirSync(home);
for (let i = 0; i < files; i++) fs.writeFileSync(path.join(folder, 'f' + i + '.txt'), ('line ' + i + ' ').repeat(12).slice(0, 119) + '\n');

const env = { ...process.env, NODE_PATH: '/usr/share/nodejs', HOME: home };
delete env.QVN_COMPANION_API_KEY;

// Starts the service, then the bridge against it; resolves with the service's figures.
const round = (kind) => roadRound({ kind, hostBinary, nodeBridge: path.join(__dirname, 'node_bridge.js'),
                                    serviceArgs: [path.join(__dirname, 'service.js'), warmup, count, files],
                                    folder, key, env });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const seen = { qvn: [], node: [] };
  for (let r = 0; r < rounds; r++) {
    for (const kind of ['qvn', 'node']) {
      const f = await round(kind);
      seen[kind].push(f);
      console.log(`round ${r + 1} ${kind.padEnd(4)} ${f.rps.toFixed(0).padStart(6)} req/s  p50 ${f.p50_us.toFixed(0)} us  p99 ${f.p99_us.toFixed(0)} us`);
    }
  }
  const sum = {};
  for (const kind of ['qvn', 'node']) {
    sum[kind] = { rps: median(seen[kind].map((f) => f.rps)), p50: median(seen[kind].map((f) => f.p50_us)) };
  }
  console.log(`median qvn  ${sum.qvn.rps.toFixed(0)} req/s  p50 ${sum.qvn.p50.toFixed(0)} us`);
  console.log(`median node ${sum.node.rps.toFixed(0)} req/s  p50 ${sum.node.p50.toFixed(0)} us`);
  console.log(`ratio (qvn / node request rate): ${(sum.qvn.rps / sum.node.rps).toFixed(2)}x`);
  fs.rmSync(work, { recursive: true, force: true });
})().catch((e) => {
  console.error(e.message);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
