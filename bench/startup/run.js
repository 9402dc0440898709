// Start-up with many folders: the time from starting a bridge process to the service's first
// answer (one small `read` sent to each folder right after its bridge_ready), and to the last
// folder's answer, with 1, 20 and 100 folders. Each folder is a git repository, as the folders
// users connect usually are. Runs the real host (through the library interface, all folders in
// one host, the sandbox on) and the minimal node bridge of bench/read_road (all folders in one
// process) against the same service, in alternating rounds; prints each round, then the medians
// and the ratio of the first answers, with the machine's load.
//
//   node bench/startup/run.js [HOST_BINARY] [--rounds N]
// HOST_BINARY defaults to build/release/bin/qvn_bench_bridge_host.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { round: roadRound, commandLine } = require('../road_round.js');

const cli = commandLine(process.argv);
const rounds = cli.number('--rounds', 3);
const hostBinary = cli.hostBinary();
const counts = [1, 20, 100];
const key = 'sk-bench-startup';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-startup-bench-'));
const home = path.join(work, 'home');
fs.mkdirSync(home);
const folders = [];
for (let i = 0; i < Math.max(...counts); i++) {
  const folder = path.join(work, 'project-' + i);
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'README.md'), '# project ' + i + '\n');
  execFileSync('git', ['init', '-q', folder]);
  folders.push(folder);
}

const env = { ...process.env, NODE_PATH: '/usr/share/nodejs', HOME: home };
delete env.QVN_COMPANION_API_KEY;

// One bridge serving the first n folders; resolves with the first and last answer in ms after
// the bridge process was started.
const round = async (kind, n) => {
  const f = await roadRound({ kind, hostBinary, nodeBridge: path.join(__dirname, '..', 'read_road', 'node_bridge.js'),
                              serviceArgs: [path.join(__dirname, 'service.js'), n], folder: folders[0],
                              folders: folders.slice(1, n), key, env, terminateNode: true });
  const since = (ns) => Number(BigInt(ns) - BigInt(f.bridge_spawned_ns)) / 1e6;
  return { first: since(f.first_ns), last: since(f.last_ns) };
};

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

(async () => {
  const seen = {};
  for (const n of counts) seen[n] = { qvn: [], node: [] };
  console.log(`load average at start: ${load()}`);
  for (let r = 0; r < rounds; r++) {
    for (const n of counts) {
      for (const kind of ['qvn', 'node']) {
        const f = await round(kind, n);
        seen[n][kind].push(f);
        console.log(`round ${r + 1} ${String(n).padStart(3)} folders ${kind.padEnd(4)} first answer ${f.first.toFixed(0)} ms,` +
                    ` last ${f.last.toFixed(0)} ms`);
      }
    }
  }
  for (const n of counts) {
    const first = { qvn: median(seen[n].qvn.map((f) => f.first)), node: median(seen[n].node.map((f) => f.first)) };
    const last = { qvn: median(seen[n].qvn.map((f) => f.last)), node: median(seen[n].node.map((f) => f.last)) };
    console.log(`median ${String(n).padStart(3)} folders first answer qvn ${first.qvn.toFixed(0)} ms, node ${first.node.toFixed(0)} ms` +
                ` (${(first.qvn / first.node).toFixed(2)}x node); last qvn ${last.qvn.toFixed(0)} ms, node ${last.node.toFixed(0)} ms`);
  }
  console.log(`load average at end: ${load()}`);
  fs.rmSync(work, { recursive: true, force: true });
})().catch((e) => {
  console.error(e.message);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
