// The peer of the road benchmarks: a minimal bridge in node that serves `read`
// (fs.readFileSync) and `write` (base64 decoded, fs.writeFileSync) requests below its folders,
// over the same WebSocket frames as the real bridge. Folders after the key are connected from the
// same process (one WebSocket each, one event loop, as one host serves its folders).
//
//   node node_bridge.js WS_URL FOLDER KEY [FOLDER...]
'use strict';
const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');

const [url, first, key, ...more] = process.argv.slice(2);
const folders = [first, ...more];
let open = folders.length;

function serve(folder) {
  const ws = new WebSocket(url, { headers: { Authorization: 'Bearer ' + key }, perMessageDeflate: false,
                                  maxPayload: 64 * 1024 * 1024 });
  ws.on('open', () => {
    ws.send(JSON.stringify({ type: 'bridge_hello', deviceId: 'node-' + path.basename(folder), label: 'node',
                             folderName: path.basename(folder), capabilities: ['read', 'write'], authClose: true }));
  });
  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type !== 'bridge_exec') return;
    const t0 = Date.now();
    let result;
    try {
      const target = path.resolve(folder, frame.path);
      if (frame.kind === 'write') {
        fs.writeFileSync(target, Buffer.from(frame.contentB64, 'base64'));
        result = { ok: true };
      } else {
        result = { ok: true, content: fs.readFileSync(target, 'utf8') };
      }
    } catch (e) {
      result = { ok: false, error: String(e.message) };
    }
    result.durationMs = Date.now() - t0;
    ws.send(JSON.stringify({ type: 'bridge_result', reqId: frame.reqId, result }));
  });
  ws.on('close', () => { if (--open === 0) process.exit(0); });
  ws.on('error', () => process.exit(1));
}

folders.forEach(serve);
