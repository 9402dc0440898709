// The service side of the code search benchmark: a WebSocket server on 127.0.0.1 that waits for
// one bridge, answers its hello with bridge_ready and then sends `code_nav` "grep" requests one
// after another, each only after the previous answer arrived: every search of SEARCHES_JSON
// once to warm up, then REPEATS times in turn. It prints its port on the first line and, once
// done, one JSON line with each search's fastest time, match count and truncation; then it ends.
//
//   node service.js SEARCHES_JSON REPEATS
'use strict';
const http = require('http');
const WebSocket = require('ws');

const searches = JSON.parse(process.argv[2]);
const repeats = Number(process.argv[3] || 3);

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocket.Server({ server, perMessageDeflate: false, maxPayload: 1 << 28 });

// The search's outcome in an answer: its match texts and whether they were cut short.
function matchesOf(result) {
  const found = result.codeNav;
  return found && Array.isArray(found.matches) ? found : null;
}

wss.on('connection', (ws) => {
  const figures = searches.map(() => ({ ms: [], matches: -1, truncated: false }));
  const total = searches.length * (repeats + 1);
  let sent = 0;
  let started = 0n;

  const next = () => {
    const s = searches[sent % searches.length];
    started = process.hrtime.bigint();
    ws.send(JSON.stringify({ type: 'bridge_exec', reqId: 'r' + sent++, kind: 'code_nav', op: 'grep',
                             pattern: s.pattern, ignoreCase: !!s.ignoreCase }));
  };

  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === 'bridge_hello') {
      ws.send(JSON.stringify({ type: 'bridge_ready' }));
      next();
      return;
    }
    if (frame.type !== 'bridge_result') return;
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const n = sent - 1;
    const found = frame.result && frame.result.ok === true ? matchesOf(frame.result) : null;
    if (frame.reqId !== 'r' + n || !found) {
      console.log(JSON.stringify({ error: 'bad answer', frame }));
      process.exit(1);
    }
    const f = figures[n % searches.length];
    if (n >= searches.length) f.ms.push(ms);
    f.matches = found.matches.length;
    f.truncated = !!found.truncated;
    if (sent < total) return next();
    console.log(JSON.stringify(figures.map((x) => ({ ms: Math.min(...x.ms), matches: x.matches, truncated: x.truncated }))));
    ws.close();
    server.close();
    process.exit(0);
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
