// The service side of the read benchmark: a WebSocket server on 127.0.0.1 that waits for
// FOLDERS bridge connections (one per folder), answers each hello with bridge_ready and then sends
// small `read` requests one after another, each only after the previous answer arrived, turning
// over the folders in order. It prints its port on the first line and, once done, one JSON line
// with the figures; then it ends.
//
//   node service.js MODE WARMUP COUNT FOLDERS FILES
// MODE `first`: every measured request reads a file not read before (COUNT files in all, spread
// over the folders), as an agent's first read of each file does; the warm-up reads files of their
// own. MODE `repeat`: each folder's requests turn over FILES files of that folder.
'use strict';
const http = require('http');
const WebSocket = require('ws');

const mode = process.argv[2] || 'repeat';
const warmup = Number(process.argv[3] || 500);
const count = Number(process.argv[4] || 4000);
const folders = Number(process.argv[5] || 1);
const files = Number(process.argv[6] || 16);

// The file the n-th request (0-based, warm-up included) of a folder reads.
function fileOf(n, perFolder) {
  if (mode === 'repeat') return 'f' + (n % files) + '.txt';
  return n < perFolder.warmup ? 'w' + n + '.txt' : 'd' + (n - perFolder.warmup) + '.txt';
}

// Endpoint discovery finds nothing here, so the bridge uses the address as given.
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocket.Server({ server, perMessageDeflate: false });

const peers = [];  // ready connections, in the order they said hello
const lat = [];
let sent = 0;
let started = 0n;
let began = 0n;
const perFolder = { warmup: Math.ceil(warmup / folders) };
const total = perFolder.warmup * folders + count;

function next() {
  const n = sent++;
  const folder = n % folders;
  const index = Math.floor(n / folders);
  started = process.hrtime.bigint();
  peers[folder].send(JSON.stringify({ type: 'bridge_exec', reqId: 'r' + n, kind: 'read', path: fileOf(index, perFolder) }));
}

function onResult(frame) {
  const now = process.hrtime.bigint();
  if (frame.reqId !== 'r' + (sent - 1) || !frame.result || frame.result.ok !== true ||
      typeof frame.result.content !== 'string') {
    console.log(JSON.stringify({ error: 'bad answer', frame }));
    process.exit(1);
  }
  const measured = sent > perFolder.warmup * folders;
  if (measured) lat.push(Number(now - started) / 1000);
  if (sent === perFolder.warmup * folders) began = process.hrtime.bigint();
  if (sent < total) return next();
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  lat.sort((a, b) => a - b);
  const pick = (q) => lat[Math.min(lat.length - 1, Math.floor(lat.length * q))];
  console.log(JSON.stringify({ requests: lat.length, rps: lat.length / seconds, p50_us: pick(0.5), p99_us: pick(0.99) }));
  for (const ws of peers) ws.close();
  server.close();
  process.exit(0);
}

wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === 'bridge_hello') {
      ws.send(JSON.stringify({ type: 'bridge_ready' }));
      peers.push(ws);
      if (peers.length === folders) {
        // Requests name folders by the order of their hellos; both bridges read their folders'
        // files by the same names, so the order does not matter.
        setTimeout(next, 50);
      }
      return;
    }
    if (frame.type === 'bridge_result') onResult(frame);
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
