// One folder never stalls another: small `read` requests on folder b, first alone, then while
// folder a of the same bridge receives 6 MiB `write` frames back to back. Runs the real host
// (through the library interface, both folders in one host) and the minimal node bridge of
// bench/read_road (both folders in one process) against the same service, in alternating rounds.
// Prints each round, then the medians of b's p50 latency idle and busy and how much the writes
// slowed b down.
//
//   node bench/isolation/run.js [HOST_BINARY] [--rounds N] [--count N]
// HOST_BINARY defaults to build/release/bin/qvn_bench_bridge_host.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { round: roadRound, commandLine } = require('../road_round.js');

const cli = commandLine(process.argv);
const rounds = cli.number('--rounds', 3);
const count = cli.number('--count', 3000);
const warmup = Math.max(200, Math.floor(count / 10));
const hostBinary = cli.hostBinary();
const key = 'sk-bench-isolation';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-isolation-bench-'));
const a = path.join(work, 'a');
const b = path.join(work, 'b');
const home = path.join(work, 'home');
for (const dir of [a, b, home]) fs.mkdirSync(dir);
fs.writeFileSync(path.join(b, 'small.txt'), 'line of a small file\n'.repeat(6));

const env = { ...process.env, NODE_PATH: '/usr/share/nodejs', HOME: home };
delete env.QVN_COMPANION_API_KEY;

// Starts the service, then one bridge serving both folders against it; resolves with the
// service's figures.
const round = (kind) => roadRound({ kind, hostBinary, nodeBridge: path.join(__dirname, '..', 'read_road', 'node_bridge.js'),
                                    serviceArgs: [path.join(__dirname, 'service.js'), warmup, count],
                                    folder: a, folders: [b], key, env, terminateNode: true });

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

(async () => {
  const seen = { qvn: [], node: [] };
  for (let r = 0; r < rounds; r++) {
    for (const kind of ['qvn', 'node']) {
      const f = await round(kind);
      seen[kind].push(f);
      console.log(`round ${r + 1} ${kind.padEnd(4)} b idle p50 ${f.idle.p50_us.toFixed(0)} us p99 ${f.idle.p99_us.toFixed(0)} us` +
                  ` | b while a writes p50 ${f.busy.p50_us.toFixed(0)} us p90 ${f.busy.p90_us.toFixed(0)} us` +
                  ` p99 ${f.busy.p99_us.toFixed(0)} us | ${f.writes} writes of 6 MiB`);
    }
  }
  for (const kind of ['qvn', 'node']) {
    const idle = median(seen[kind].map((f) => f.idle.p50_us));
    const busy = median(seen[kind].map((f) => f.busy.p50_us));
    const p99 = median(seen[kind].map((f) => f.busy.p99_us));
    console.log(`median ${kind.padEnd(4)} b idle p50 ${idle.toFixed(0)} us, while a writes p50 ${busy.toFixed(0)} us` +
                ` (${(busy / idle).toFixed(2)}x idle), p99 ${p99.toFixed(0)} us`);
  }
  fs.rmSync(work, { recursive: true, force: true });
})().catch((e) => {
  console.error(e.message);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
