// Small `read` requests, one after another, from the same node service to two bridges, each in
// a process of its own: the real host (started through the library interface) and a minimal
// node bridge (ws + fs.readFileSync). Two kinds of reads are measured apart: first reads (every
// request reads a file the bridge has not read before, as an agent's first read of each file
// does) and repeat reads (each folder's 16 files over and over), each with 1, 4 and 16 folders
// (requests turn over the folders). The two bridges take alternating rounds; each round is
// printed, then the medians and the ratio of request rates.
//
//   node bench/read_road/run.js [HOST_BINARY] [--rounds N] [--count N] [--load N]
// HOST_BINARY defaults to build/release/bin/qvn_bench_bridge_host; --load N keeps N busy loops
// running beside the benchmark (0 by default).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { round: roadRound, commandLine } = require('../road_round.js');

const cli = commandLine(process.argv);
const rounds = cli.number('--rounds', 5);
const count = cli.number('--count', 4000);
const load = cli.number('--load', 0);
const hostBinary = cli.hostBinary();
const warmup = 500;
const repeatFiles = 16;
const folderCounts = [1, 4, 16];
const key = 'sk-bench-read';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-read-bench-'));
const home = path.join(work, 'home');
fs.mkdirSync(home);
const text = (i) => ('line ' + i + ' ').repeat(12).slice(0, 119) + '\n';

// Folders with the files both modes read: f* (repeat), w* (warm-up) and d* (first reads).
const maxFolders = Math.max(...folderCounts);
const folders = [];
for (let k = 0; k < maxFolders; k++) {
  const folder = path.join(work, 'folder' + k);
  fs.mkdirSync(folder);
  for (let i = 0; i < repeatFiles; i++) fs.writeFileSync(path.join(folder, 'f' + i + '.txt'), text(i));
  folders.push(folder);
}
// Each folder count reads files of its own, so no round's first reads were read by an earlier
// round's bridge of the same process (every round starts its bridges anew anyway).
function prepareFirst(n) {
  const per = Math.ceil(count / n);
  const warm = Math.ceil(warmup / n);
  for (let k = 0; k < n; k++) {
    for (let i = 0; i < warm; i++) fs.writeFileSync(path.join(folders[k], 'w' + i + '.txt'), text(i));
    for (let i = 0; i < per; i++) fs.writeFileSync(path.join(folders[k], 'd' + i + '.txt'), text(i));
  }
}

const env = { ...process.env, NODE_PATH: '/usr/share/nodejs', HOME: home };
delete env.QVN_COMPANION_API_KEY;

const round = (kind, mode, n) => roadRound({
  kind, hostBinary, nodeBridge: path.join(__dirname, 'node_bridge.js'),
  serviceArgs: [path.join(__dirname, 'service.js'), mode, warmup, count, n, repeatFiles],
  folder: folders[0], folders: folders.slice(1, n), key, env, terminateNode: n > 1,
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const busy = [];
function startLoad() {
  for (let i = 0; i < load; i++) {
    busy.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
}
function stopLoad() {
  for (const p of busy) p.kill('SIGKILL');
}

(async () => {
  startLoad();
  console.log(`load: ${load} busy loops; ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (load average at the start)`);
  const summary = [];
  for (const n of folderCounts) {
    prepareFirst(n);
    for (const mode of ['first', 'repeat']) {
      const seen = { qvn: [], node: [] };
      for (let r = 0; r < rounds; r++) {
        for (const kind of ['qvn', 'node']) {
          const f = await round(kind, mode, n);
          seen[kind].push(f);
          console.log(`${mode.padEnd(6)} ${String(n).padStart(2)} folders round ${r + 1} ${kind.padEnd(4)} ` +
                      `${f.rps.toFixed(0).padStart(6)} req/s  p50 ${f.p50_us.toFixed(0)} us  p99 ${f.p99_us.toFixed(0)} us`);
        }
      }
      const sum = {};
      for (const kind of ['qvn', 'node']) {
        sum[kind] = { rps: median(seen[kind].map((f) => f.rps)), p50: median(seen[kind].map((f) => f.p50_us)),
                      p99: median(seen[kind].map((f) => f.p99_us)) };
      }
      summary.push({ mode, n, sum });
    }
  }
  console.log('median of rounds (qvn / node request rate):');
  for (const { mode, n, sum } of summary) {
    console.log(`${mode.padEnd(6)} ${String(n).padStart(2)} folders  qvn ${sum.qvn.rps.toFixed(0).padStart(6)} req/s ` +
                `p50 ${sum.qvn.p50.toFixed(0)} us p99 ${sum.qvn.p99.toFixed(0)} us | node ${sum.node.rps.toFixed(0).padStart(6)} req/s ` +
                `p50 ${sum.node.p50.toFixed(0)} us p99 ${sum.node.p99.toFixed(0)} us | ${(sum.qvn.rps / sum.node.rps).toFixed(2)}x`);
  }
  stopLoad();
  fs.rmSync(work, { recursive: true, force: true });
})().catch((e) => {
  console.error(e.message);
  stopLoad();
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
