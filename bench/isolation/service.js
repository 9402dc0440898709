// The service side of the isolation benchmark: a WebSocket server on 127.0.0.1 that waits for
// the two folders "a" and "b" of one bridge and answers each hello with bridge_ready. Then it
// sends small `read` requests to b one after another, first alone (idle, COUNT reads after
// WARMUP), then while a receives `write` frames of FRAME_BYTES back to back (busy), until a has
// answered WRITES of them. It prints its port on the first line and, once done, one JSON line with
// b's latencies in both phases; then it ends.
//
//   node service.js WARMUP COUNT FRAME_BYTES WRITES
'use strict';
const http = require('http');
const WebSocket = require('ws');

const warmup = Number(process.argv[2] || 500);
const count = Number(process.argv[3] || 3000);
const frameBytes = Number(process.argv[4] || 6 * 1024 * 1024);
const writesWanted = Number(process.argv[5] || 30);

// One write frame, built once; its request id is patched in place before each send (the
// frame before has been answered, so it is no longer being written).
const idWidth = 8;
const head = '{"type":"bridge_exec","kind":"write","path":"big.bin","reqId":"';
const middle = '","contentB64":"';
const tail = '"}';
const base64Length = frameBytes - head.length - idWidth - middle.length - tail.length;
const content = 'QUJD'.repeat(Math.ceil(base64Length / 4)).slice(0, base64Length - (base64Length % 4));
const writeFrame = Buffer.from(head + '0'.repeat(idWidth) + middle + content + tail);
const idAt = head.length;

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocket.Server({ server, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
const folders = {};

const pick = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const summary = (xs) => {
  const sorted = [...xs].sort((x, y) => x - y);
  return { reads: sorted.length, p50_us: pick(sorted, 0.5), p90_us: pick(sorted, 0.9), p99_us: pick(sorted, 0.99),
           max_us: sorted[sorted.length - 1] };
};

function start() {
  const a = folders.a;
  const b = folders.b;
  let writes = 0;
  let answered = 0;
  let writing = false;
  const nextWrite = () => {
    writeFrame.write(String(writes++).padStart(idWidth, '0'), idAt, 'latin1');
    a.send(writeFrame, { binary: false });
  };
  a.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type !== 'bridge_result') return;
    if (!frame.result || frame.result.ok !== true) {
      console.log(JSON.stringify({ error: 'write failed', frame }));
      process.exit(1);
    }
    answered++;
    if (answered < writesWanted) nextWrite();
    else writing = false;
  });

  const idle = [];
  const busy = [];
  let sent = 0;
  let started = 0n;
  const readNext = () => {
    started = process.hrtime.bigint();
    b.send(JSON.stringify({ type: 'bridge_exec', reqId: 'r' + sent++, kind: 'read', path: 'small.txt' }));
  };
  b.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type !== 'bridge_result') return;
    const us = Number(process.hrtime.bigint() - started) / 1000;
    if (!frame.result || frame.result.ok !== true) {
      console.log(JSON.stringify({ error: 'read failed', frame }));
      process.exit(1);
    }
    const n = sent - 1;
    if (n >= warmup && n < warmup + count) idle.push(us);
    if (writing) busy.push(us);
    if (n === warmup + count - 1) {
      // Busy phase: a gets its writes, one after another, until it has answered them all.
      writing = true;
      nextWrite();
    }
    if (n < warmup + count || writing) return readNext();
    console.log(JSON.stringify({ idle: summary(idle), busy: summary(busy), writes: answered }));
    process.exit(0);
  });
  readNext();
}

wss.on('connection', (ws) => {
  ws.once('message', (data) => {
    const hello = JSON.parse(data.toString());
    if (hello.type !== 'bridge_hello') return;
    ws.send(JSON.stringify({ type: 'bridge_ready' }));
    folders[hello.folderName] = ws;
    if (folders.a && folders.b) start();
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
