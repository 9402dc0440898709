// The service side of the browser benchmark's road: a WebSocket server on 127.0.0.1 that waits
// for one bridge, answers its hello with bridge_ready and then, for each line of its standard
// input (a JSON action list), sends one `browser` request and prints one JSON line with the time
// from sending the request to receiving its result, and the result.
// Its first line is its port; its second {"ready": true, "capabilities": [...]} once the bridge
// said hello.
//
//   node service.js
'use strict';
const http = require('http');
const readline = require('readline');
const WebSocket = require('ws');

// Endpoint discovery finds nothing here, so the bridge uses the address as given.
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocket.Server({ server, perMessageDeflate: false });
const print = (value) => console.log(JSON.stringify(value));

wss.on('connection', (ws) => {
  let pending = null;
  let sent = 0;

  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === 'bridge_hello') {
      ws.send(JSON.stringify({ type: 'bridge_ready' }));
      print({ ready: true, capabilities: frame.capabilities || [] });
      return;
    }
    if (frame.type !== 'bridge_result' || !pending || frame.reqId !== pending.reqId) return;
    const ms = Number(process.hrtime.bigint() - pending.started) / 1e6;
    pending = null;
    print({ ms, result: frame.result });
  });

  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const actions = JSON.parse(line);
    pending = { reqId: 'b' + sent++, started: process.hrtime.bigint() };
    ws.send(JSON.stringify({
      type: 'bridge_exec', reqId: pending.reqId, kind: 'browser', taskId: 'bench', actions,
      sitePolicy: { allow: ['127.0.0.1'] },
    }));
  }).on('close', () => process.exit(0));
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
