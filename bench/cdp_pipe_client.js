// A DevTools client shaped like a WebSocket (send, onopen, onmessage) over the pipes of a headless
// browser it starts itself with --remote-debugging-pipe, as the host starts its own: the
// benchmarks' node peers use it. Messages are JSON texts ended by a NUL byte.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

class PipeClient {
  constructor(chrome) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-peer-'));
    const child = spawn(chrome, ['--remote-debugging-pipe', '--headless=new', '--user-data-dir=' + profile,
      '--profile-directory=Default', '--no-first-run', '--no-default-browser-check', 'about:blank'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    this.child = child;
    let pending = [];
    child.stdio[4].on('data', (chunk) => {
      for (let at = chunk.indexOf(0); at >= 0; at = chunk.indexOf(0)) {
        pending.push(chunk.subarray(0, at));
        const text = Buffer.concat(pending).toString();
        pending = [];
        chunk = chunk.subarray(at + 1);
        if (this.onmessage) this.onmessage({ data: text });
      }
      if (chunk.length) pending.push(chunk);
    });
    process.on('exit', () => {
      child.kill('SIGKILL');
      fs.rmSync(profile, { recursive: true, force: true });
    });
    setImmediate(() => this.onopen && this.onopen());
  }

  send(text) {
    this.child.stdio[3].write(text + '\0');
  }
}

module.exports = PipeClient;
