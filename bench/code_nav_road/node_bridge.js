// The peer of the code search benchmark: a minimal bridge in node that answers `code_nav`
// "grep" requests by spawning `rg -j1` in its folder with the same limits as the real search
// (20 matches per file, 400 results: the output is read until its 400th line, then rg is
// stopped), over the same WebSocket frames as the real bridge. Like the real search it reads
// hidden files and ignores no ignore files, but never enters ".git" or "node_modules".
//
//   node node_bridge.js WS_URL FOLDER KEY
'use strict';
const { spawn } = require('child_process');
const path = require('path');
const WebSocket = require('ws');

const [url, folder, key] = process.argv.slice(2);
const maxResults = 400;
const ws = new WebSocket(url, { headers: { Authorization: 'Bearer ' + key }, perMessageDeflate: false });

function grep(frame, done) {
  const args = ['-j1', '-n', '--no-ignore', '--hidden', '-g', '!.git', '-g', '!node_modules', '-m', '20'];
  if (frame.ignoreCase) args.push('-i');
  args.push('-e', frame.pattern);
  const rg = spawn('rg', args, { cwd: folder, stdio: ['ignore', 'pipe', 'ignore'] });
  const matches = [];
  let rest = '';
  let truncated = false;
  rg.stdout.setEncoding('utf8');
  rg.stdout.on('data', (chunk) => {
    if (truncated) return;
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (matches.length === maxResults) {
        truncated = true;
        rg.kill('SIGKILL');
        return;
      }
      matches.push(line);
    }
  });
  rg.on('close', () => done({ ok: true, codeNav: { matches, truncated } }));
}

ws.on('open', () => {
  ws.send(JSON.stringify({ type: 'bridge_hello', deviceId: 'node', label: 'node', folderName: path.basename(folder),
                           capabilities: ['code_nav'], authClose: true }));
});

ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type !== 'bridge_exec') return;
  const t0 = Date.now();
  grep(frame, (result) => {
    result.durationMs = Date.now() - t0;
    ws.send(JSON.stringify({ type: 'bridge_result', reqId: frame.reqId, result }));
  });
});

ws.on('close', () => process.exit(0));
ws.on('error', () => process.exit(1));
