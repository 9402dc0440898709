// The service side of the start-up benchmark: a WebSocket server on 127.0.0.1 that answers every
// folder's hello with bridge_ready and at once sends that folder one small `read` request. It
// prints its port on the first line and, once every folder has answered, one JSON line with the
// moments (process.hrtime, the system's monotonic clock, in ns) of the first and the last answer;
// then it ends.
//
//   node service.js FOLDERS
'use strict';
const http = require('http');
const WebSocket = require('ws');

const folders = Number(process.argv[2] || 1);

// Endpoint discovery finds nothing here, so the bridge uses the address as given.
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocket.Server({ server, perMessageDeflate: false });
const answered = new Set();
let first = 0n;

wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === 'bridge_hello') {
      ws.send(JSON.stringify({ type: 'bridge_ready' }));
      ws.send(JSON.stringify({ type: 'bridge_exec', reqId: 'first-' + frame.folderName, kind: 'read', path: 'README.md' }));
      return;
    }
    if (frame.type !== 'bridge_result') return;
    const now = process.hrtime.bigint();
    if (!frame.result || frame.result.ok !== true || typeof frame.result.content !== 'string') {
      console.log(JSON.stringify({ error: 'bad answer', frame }));
      process.exit(1);
    }
    if (first === 0n) first = now;
    answered.add(frame.reqId);
    if (answered.size < folders) return;
    console.log(JSON.stringify({ folders, first_ns: String(first), last_ns: String(now) }));
    process.exit(0);
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
