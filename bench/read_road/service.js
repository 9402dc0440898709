// The service side of the read benchmark: a WebSocket server on 127.0.0.1 that waits for one
// bridge, answers its hello with bridge_ready and then sends small `read` requests one after
// another, each only after the previous answer arrived. It prints its port on the first line
// and, once done, one JSON line with the figures; then it ends.
//
//   node service.js WARMUP COUNT FILES
'use strict';
const http = require('http');
const WebSocket = require('ws');

const warmup = Number(process.argv[2] || 2000);
const count = Number(process.argv[3] || 20000);
const files = Number(process.argv[4] || 16);

// Endpoint discovery finds nothing here, so the bridge uses the address as given.
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocket.Server({ server, perMessageDeflate: false });

wss.on('connection', (ws) => {
  const lat = [];
  let sent = 0;
  let started = 0n;
  let began = 0n;

  const next = () => {
    const n = sent++;
    started = process.hrtime.bigint();
    ws.send(JSON.stringify({ type: 'bridge_exec', reqId: 'r' + n, kind: 'read', path: 'f' + (n % files) + '.txt' }));
  };

  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === 'bridge_hello') {
      ws.send(JSON.stringify({ type: 'bridge_ready' }));
      next();
      return;
    }
    if (frame.type !== 'bridge_result') return;
    const now = process.hrtime.bigint();
    if (frame.reqId !== 'r' + (sent - 1) || !frame.result || frame.result.ok !== true ||
        typeof frame.result.content !== 'string') {
      console.log(JSON.stringify({ error: 'bad answer', frame }));
      process.exit(1);
    }
    if (sent > warmup) lat.push(Number(now - started) / 1000);
    if (sent === warmup) began = process.hrtime.bigint();
    if (sent < warmup + count) return next();
    const seconds = Number(process.hrtime.bigint() - began) / 1e9;
    lat.sort((a, b) => a - b);
    const pick = (q) => lat[Math.min(lat.length - 1, Math.floor(lat.length * q))];
    console.log(JSON.stringify({ requests: lat.length, rps: lat.length / seconds, p50_us: pick(0.5), p99_us: pick(0.99) }));
    ws.close();
    server.close();
    process.exit(0);
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
