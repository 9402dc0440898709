// One round of a road benchmark: starts a service script (which prints its port, then one JSON
// line of figures and ends), then one bridge against it: the real host binary or a node bridge
// script, each given the service's address, the folder (or several) and the key. Resolves with the
// figures once the bridge has been told to end (its standard input closed; a node bridge serving
// several folders is also sent SIGTERM when `terminateNode` is set). The figures also carry
// `bridge_spawned_ns`: when the bridge was started, on the system's monotonic clock
// (process.hrtime, the clock a service script reads too).
'use strict';
const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');

// The road benchmarks' command line, `[HOST_BINARY] [--name N]...`: `number` takes a numeric
// option out of the list (or gives its fallback); `hostBinary`, asked after the options, gives the
// host program, by default the release build's.
function commandLine(argv) {
  const args = argv.slice(2);
  const number = (name, fallback) => {
    const i = args.indexOf(name);
    if (i < 0) return fallback;
    const value = Number(args[i + 1]);
    args.splice(i, 2);
    return value;
  };
  const repo = path.resolve(__dirname, '..');
  const hostBinary = () => path.resolve(args[0] || path.join(repo, 'build/release/bin/qvn_bench_bridge_host'));
  return { number, hostBinary };
}

// kind: 'qvn' (hostBinary) or 'node' (nodeBridge); serviceArgs: the service script and its arguments;
// folders: the folders after the first one, which both bridges take after the key.
function round({ kind, hostBinary, nodeBridge, serviceArgs, folder, folders = [], key, env, terminateNode = false }) {
  return new Promise((resolve, reject) => {
    const service = spawn(process.execPath, serviceArgs, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: service.stdout });
    let bridge = null;
    lines.once('line', (port) => {
      const url = 'http://127.0.0.1:' + port.trim();
      const spawned = process.hrtime.bigint();
      bridge = kind === 'qvn'
        ? spawn(hostBinary, [url, folder, key, ...folders], { env, stdio: ['pipe', 'ignore', 'inherit'] })
        : spawn(process.execPath, [nodeBridge, url.replace(/^http/, 'ws'), folder, key, ...folders],
                { env, stdio: ['pipe', 'ignore', 'inherit'] });
      bridge.on('exit', (code) => { if (code) reject(new Error(kind + ' bridge ended with ' + code)); });
      lines.once('line', (json) => {
        const figures = JSON.parse(json);
        figures.bridge_spawned_ns = String(spawned);
        bridge.removeAllListeners('exit');
        bridge.stdin.end();
        bridge.on('exit', () => (figures.error ? reject(new Error(json)) : resolve(figures)));
        if (kind === 'node' && terminateNode) bridge.kill('SIGTERM');
        setTimeout(() => bridge.kill('SIGKILL'), 5000).unref();
      });
    });
  });
}

module.exports = { round, commandLine };
