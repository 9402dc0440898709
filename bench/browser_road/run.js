// The browser benchmark: one fixed action list (goto, fill, click, extractText on a local form
// page) driven through the whole road -- a node service sending `browser` requests over the
// bridge protocol to a real host (started through the library interface, own process) that runs
// them in its shared local browser -- and the same list driven by Playwright (`playwright-core`)
// against Debian's chromium, in the same run. Warm rounds alternate between the two (the order
// flips every round); the first round of each side, which includes starting its browser, is
// reported apart. Prints every round, then median and p90 per side and the ratio of the medians.
// With --steps it then splits the time by action: Playwright's per action as its peer timed them,
// the road's from extra requests carrying the first k actions of the list (k = 0 to 4; k = 0 is
// the cost of a request with no action).
//
//   node bench/browser_road/run.js [--rounds N] [--playwright cdp|launch] [--steps] [--host BINARY]
//                                  [--playwright-dir DIR]
// Run it through bench/browser_road/run, which installs the Playwright peer first.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { actionList, expectedText } = require('./actions');

const repo = path.resolve(__dirname, '..', '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i < 0 ? fallback : args[i + 1];
};
const rounds = Number(option('--rounds', 30));
const mode = option('--playwright', 'cdp');
const steps = args.includes('--steps');
const hostBinary = path.resolve(option('--host', path.join(repo, 'build/release/bin/qvn_bench_bridge_host')));
const playwrightDir = path.resolve(option('--playwright-dir', path.join(repo, 'build/browser_road')));
const wrapper = path.join(repo, 'tests/support/chromium-no-sandbox');
const key = 'sk-bench-browser';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-browser-bench-'));
const folder = path.join(work, 'folder');
const home = path.join(work, 'home');
fs.mkdirSync(folder);
fs.mkdirSync(home);
const env = { ...process.env, NODE_PATH: '/usr/share/nodejs', HOME: home, QVN_BRIDGE_CHROME: wrapper,
              QVN_BRIDGE_BROWSER_HEADLESS: '1' };
delete env.QVN_COMPANION_API_KEY;

const children = [];

// A child whose standard output is read one line at a time.
function start(command, argv) {
  const child = spawn(command, argv, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiting.length) waiting.shift().resolve(line); else lines.push(line);
  });
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(path.basename(argv[0] || command) + ' ended with ' + code));
  });
  child.next = () => (lines.length ? Promise.resolve(lines.shift())
                                   : new Promise((resolve, reject) => waiting.push({ resolve, reject })));
  child.nextJson = async () => JSON.parse(await child.next());
  children.push(child);
  return child;
}

function stopAll() {
  return Promise.all(children.map((child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on('exit', resolve);
    child.stdin.end();
    setTimeout(() => child.kill('SIGKILL'), 10000).unref();
  })));
}

function check(side, n, texts) {
  if (texts.length !== 1 || texts[0] !== expectedText(n)) {
    throw new Error(`${side} round ${n}: read ${JSON.stringify(texts)}, not ${JSON.stringify(expectedText(n))}`);
  }
}

// One request through the road carrying the first `count` actions of round n's list: its time
// as the service saw it.
async function roadRequest(service, base, n, count) {
  const list = actionList(base, n).slice(0, count);
  service.stdin.write(JSON.stringify(list) + '\n');
  const { ms, result } = await service.nextJson();
  const text = result && (result.stdout ?? result.content);
  const run = typeof text === 'string' ? JSON.parse(text) : null;
  if (!result.ok || !run || run.ok !== true) throw new Error(`road round ${n} failed: ${JSON.stringify(result)}`);
  if (list.length && list.at(-1).type === 'extractText') {
    check('road', n, run.results.filter((r) => r.type === 'extractText').map((r) => r.text));
  }
  return ms;
}

const roadRound = (service, base, n) => roadRequest(service, base, n, Infinity);

// One round through Playwright: the list's time and each action's.
async function playwrightRound(peer, base, n) {
  peer.stdin.write(JSON.stringify(actionList(base, n)) + '\n');
  const answer = await peer.nextJson();
  if (answer.error) throw new Error('playwright: ' + answer.error);
  check('playwright', n, answer.texts);
  return answer;
}

// The median time of each action: Playwright's as timed by its peer in the warm rounds; the
// road's as the growth of the median request time when the request carries one more action.
async function splitByAction(service, base, peerSteps) {
  const types = actionList(base, 0).map((a) => a.type);
  const prefixes = [[], ...types.map(() => [])];
  for (let n = 1; n <= rounds; n++) {
    for (let k = 0; k < prefixes.length; k++) prefixes[k].push(await roadRequest(service, base, 1000 + n, k));
  }
  const medians = prefixes.map((xs) => quantile(xs, 0.5));
  const road = [`request ${medians[0].toFixed(1)}`].concat(types.map((t, i) => `${t} ${(medians[i + 1] - medians[i]).toFixed(1)}`));
  const peer = types.map((t, i) => `${t} ${quantile(peerSteps.map((s) => s[i]), 0.5).toFixed(1)}`);
  console.log(`by action, road (ms):       ${road.join(', ')}`);
  console.log(`by action, playwright (ms): ${peer.join(', ')}`);
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const ms = (x) => x.toFixed(1).padStart(7) + ' ms';
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

(async () => {
  if (!fs.existsSync(hostBinary)) throw new Error(hostBinary + ' is missing: build the release preset first');
  console.log(`machine: ${os.cpus().length} cpus, load average ${load()}; ${rounds} warm rounds; Playwright by ${mode}`);

  const pages = start(process.execPath, [path.join(__dirname, 'page_server.js')]);
  const base = 'http://127.0.0.1:' + (await pages.next()).trim();
  const service = start(process.execPath, [path.join(__dirname, 'service.js')]);
  const servicePort = (await service.next()).trim();
  start(hostBinary, ['--browser', 'http://127.0.0.1:' + servicePort, folder, key]);
  const hello = await service.nextJson();
  if (!hello.capabilities.includes('browser')) {
    throw new Error('the host announces no "browser" capability: its browser road is not attached');
  }

  // Cold: the road's first request launches its browser; Playwright's start is its launch.
  const roadCold = await roadRound(service, base, 0);
  const peer = start(process.execPath, [path.join(__dirname, 'playwright_side.js'), playwrightDir, wrapper, mode]);
  const { startMs } = await peer.nextJson();
  const pwFirst = (await playwrightRound(peer, base, 0)).ms;
  console.log(`cold  road ${ms(roadCold)} (first request, browser launch included)`);
  console.log(`cold  playwright ${ms(startMs + pwFirst)} (start ${startMs.toFixed(1)} ms + first list ${pwFirst.toFixed(1)} ms)`);

  const seen = { road: [], playwright: [] };
  const peerSteps = [];
  for (let n = 1; n <= rounds; n++) {
    const order = n % 2 ? ['road', 'playwright'] : ['playwright', 'road'];
    for (const side of order) {
      if (side === 'road') {
        seen.road.push(await roadRound(service, base, n));
      } else {
        const answer = await playwrightRound(peer, base, n);
        seen.playwright.push(answer.ms);
        peerSteps.push(answer.steps);
      }
    }
    console.log(`round ${String(n).padStart(3)}  road ${ms(seen.road.at(-1))}  playwright ${ms(seen.playwright.at(-1))}`);
  }

  for (const side of ['road', 'playwright']) {
    const xs = seen[side];
    console.log(`${side.padEnd(10)} median ${ms(quantile(xs, 0.5))}  p90 ${ms(quantile(xs, 0.9))}  min ${ms(sorted(xs)[0])}`);
  }
  const ratio = quantile(seen.road, 0.5) / quantile(seen.playwright, 0.5);
  console.log(`ratio (road / playwright median time): ${ratio.toFixed(2)}x  (aim: <= 1.00x)`);
  if (steps) await splitByAction(service, base, peerSteps);
  console.log(`load average at the end ${load()}`);
})().catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
}).finally(async () => {
  await stopAll();
  fs.rmSync(work, { recursive: true, force: true });
});
