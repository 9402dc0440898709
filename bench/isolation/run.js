// One folder never stalls another: small `read` requests on folder b, first alone, then while
// folder a of the same bridge receives large `write` frames back to back (6 MiB, then 13 MB), for
// at least 30 of them. Runs the real host (through the library interface, both folders in one
// host) and the minimal node bridge of bench/read_road (both folders in one process) against the
// same service, in alternating rounds. Prints each round, then the medians of b's p50, p99 and
// longest read idle and busy, and how much the writes slowed b down, with the machine's load.
//
//   node bench/isolation/run.js [HOST_BINARY] [--rounds N] [--count N] [--writes N]
// HOST_BINARY defaults to build/release/bin/qvn_bench_bridge_host.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { round: roadRound, commandLine } = require('../road_round.js');

const cli = commandLine(process.argv);
const rounds = cli.number('--rounds', 3);
const count = cli.number('--count', 3000);
const writes = cli.number('--writes', 30);
const warmup = Math.max(200, Math.floor(count / 10));
const hostBinary = cli.hostBinary();
const key = 'sk-bench-isolation';
const frames = [{ label: '6 MiB', bytes: 6 * 1024 * 1024 }, { label: '13 MB', bytes: 13e6 }];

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
const round = (kind, frame) => roadRound({ kind, hostBinary, nodeBridge: path.join(__dirname, '..', 'read_road', 'node_bridge.js'),
                                           serviceArgs: [path.join(__dirname, 'service.js'), warmup, count, frame.bytes, writes],
                                           folder: a, folders: [b], key, env, terminateNode: true });

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const us = (x) => `${x.toFixed(0)} us`;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

(async () => {
  console.log(`load average at start: ${load()}`);
  const seen = {};
  for (const frame of frames) seen[frame.label] = { qvn: [], node: [] };
  for (let r = 0; r < rounds; r++) {
    for (const frame of frames) {
      for (const kind of ['qvn', 'node']) {
        const f = await round(kind, frame);
        seen[frame.label][kind].push(f);
        console.log(`round ${r + 1} ${frame.label} ${kind.padEnd(4)} b idle p50 ${us(f.idle.p50_us)} p99 ${us(f.idle.p99_us)}` +
                    ` max ${us(f.idle.max_us)} | b while a writes p50 ${us(f.busy.p50_us)} p99 ${us(f.busy.p99_us)}` +
                    ` max ${us(f.busy.max_us)} | ${f.busy.reads} reads, ${f.writes} writes`);
      }
    }
  }
  for (const frame of frames) {
    for (const kind of ['qvn', 'node']) {
      const m = (phase, q) => median(seen[frame.label][kind].map((f) => f[phase][q]));
      console.log(`median ${frame.label} ${kind.padEnd(4)} b idle p50 ${us(m('idle', 'p50_us'))} p99 ${us(m('idle', 'p99_us'))}` +
                  ` | while a writes p50 ${us(m('busy', 'p50_us'))} (${(m('busy', 'p50_us') / m('idle', 'p50_us')).toFixed(2)}x idle)` +
                  ` p99 ${us(m('busy', 'p99_us'))} (${(m('busy', 'p99_us') / m('idle', 'p99_us')).toFixed(2)}x idle)` +
                  ` max ${us(m('busy', 'max_us'))}`);
    }
  }
  console.log(`load average at end: ${load()}`);
  fs.rmSync(work, { recursive: true, force: true });
})().catch((e) => {
  console.error(e.message);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
