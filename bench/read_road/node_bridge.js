// The peer of the read benchmark: a minimal bridge in node that serves `read` requests with
// fs.readFileSync below one folder, over the same WebSocket frames as the real bridge.
//
//   node node_bridge.js WS_URL FOLDER KEY
'use strict';
const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');

const [url, folder, key] = process.argv.slice(2);
const ws = new WebSocket(url, { headers: { Authorization: 'Bearer ' + key }, perMessageDeflate: false });

ws.on('open', () => {
  ws.send(JSON.stringify({ type: 'bridge_hello', deviceId: 'node', label: 'node', folderName: path.basename(folder),
                           capabilities: ['read'], authClose: true }));
});

ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type !== 'bridge_exec') return;
  const t0 = Date.now();
  let result;
  try {
    result = { ok: true, content: fs.readFileSync(path.resolve(folder, frame.path), 'utf8') };
  } catch (e) {
    result = { ok: false, error: String(e.message) };
  }
  result.durationMs = Date.now() - t0;
  ws.send(JSON.stringify({ type: 'bridge_result', reqId: frame.reqId, result }));
});

ws.on('close', () => process.exit(0));
ws.on('error', () => process.exit(1));
