// Code search as service requests: the same `code_nav` "grep" requests from the same node
// service to two bridges, each in a process of its own: the real host (started through the
// library interface) and a minimal node bridge that spawns `rg -j1` with the same limits. Two
// folders: a copy of the first 4000 regular files below /usr/include/boost in sorted path order,
// and a clone of this repository. Rounds alternate the bridges; each round takes each search's
// fastest of REPEATS requests; the medians over the rounds and their ratio are printed with the
// machine's load.
//
//   node bench/code_nav_road/run.js [HOST_BINARY] [--rounds N] [--repeats N]
// HOST_BINARY defaults to build/release/bin/qvn_bench_bridge_host.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { round: roadRound, commandLine } = require('../road_round.js');

const cli = commandLine(process.argv);
const rounds = cli.number('--rounds', 9);
const repeats = cli.number('--repeats', 3);
const repo = path.resolve(__dirname, '..', '..');
const hostBinary = cli.hostBinary();
const key = 'sk-bench-code-nav';
const searches = [
  { pattern: 'TODO' },
  { pattern: '\\bdeprecated\\b', ignoreCase: true },
  { pattern: 'std::[a-z]+_ptr<' },
  { pattern: '[A-Z][a-z]+_[0-9]+x' },
  { pattern: 'return' },
];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-code-nav-road-'));
const home = path.join(work, 'home');
fs.mkdirSync(home);

// The regular files below `dir`, relative to it, in UTF-16 code-unit order of their paths.
function filesBelow(dir, rel = '', out = []) {
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const p = rel ? rel + '/' + e.name : e.name;
    if (e.isDirectory()) filesBelow(dir, p, out);
    else if (e.isFile()) out.push(p);
  }
  return out;
}

function boostCopy() {
  const root = '/usr/include/boost';
  const to = path.join(work, 'boost');
  const picked = filesBelow(root).sort().slice(0, 4000);
  for (const p of picked) {
    fs.mkdirSync(path.dirname(path.join(to, p)), { recursive: true });
    fs.copyFileSync(path.join(root, p), path.join(to, p));
  }
  return to;
}

function repoClone() {
  const to = path.join(work, 'repo');
  execFileSync('git', ['clone', '--quiet', '--no-hardlinks', repo, to]);
  return to;
}

const env = { ...process.env, NODE_PATH: '/usr/share/nodejs', HOME: home };
delete env.QVN_COMPANION_API_KEY;

// Starts the service, then the bridge against the folder; resolves with the service's figures.
const round = (kind, folder) => roadRound({ kind, hostBinary, nodeBridge: path.join(__dirname, 'node_bridge.js'),
                                            serviceArgs: [path.join(__dirname, 'service.js'), JSON.stringify(searches), repeats],
                                            folder, key, env });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

(async () => {
  const corpora = [['boost', boostCopy()], ['repo', repoClone()]];
  console.log(`code_nav grep as service requests: real host vs node bridge spawning rg -j1 (-m 20, 400 lines), ` +
              `${rounds} rounds, fastest of ${repeats} per round; load at start ${load()}`);
  const seen = {};
  for (const [name] of corpora) seen[name] = { qvn: [], node: [] };
  for (let r = 0; r < rounds; r++) {
    for (const [name, folder] of corpora) {
      const order = r % 2 === 0 ? ['qvn', 'node'] : ['node', 'qvn'];
      for (const kind of order) seen[name][kind].push(await round(kind, folder));
    }
  }
  console.log(`load at end ${load()}`);
  console.log(`${'folder'.padEnd(6)} ${'pattern'.padEnd(21)} ${'matches'.padStart(9)} | ${'rg bridge'.padStart(9)} ` +
              `${'qvn host'.padStart(9)} | ${'qvn/rg'.padStart(6)}`);
  for (const [name] of corpora) {
    searches.forEach((s, i) => {
      const q = seen[name].qvn.map((f) => f[i]);
      const n = seen[name].node.map((f) => f[i]);
      const ratios = q.map((f, k) => f.ms / n[k].ms);
      const label = s.pattern + (s.ignoreCase ? ' (-i)' : '');
      const counts = `${q[0].matches}${q[0].truncated ? '+' : ''}/${n[0].matches}${n[0].truncated ? '+' : ''}`;
      console.log(`${name.padEnd(6)} ${label.padEnd(21)} ${counts.padStart(9)} | ${median(n.map((f) => f.ms)).toFixed(2).padStart(9)} ` +
                  `${median(q.map((f) => f.ms)).toFixed(2).padStart(9)} | ${median(ratios).toFixed(3).padStart(6)}`);
    });
  }
  fs.rmSync(work, { recursive: true, force: true });
})().catch((e) => {
  console.error(e);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
