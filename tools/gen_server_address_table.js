#!/usr/bin/env node
// Regenerates tests/data/conn/server_address.json: the origin that node 20 gives for a configured
// server address, trimmed the JavaScript way and parsed as a URL, or null when the address is not
// an absolute http or https URL.
//   node tools/gen_server_address_table.js
// Every case holds node's own result in "node" and what our code must give in "expect"; they are
// equal unless the case carries a "note".
'use strict';
const fs = require('fs');
const path = require('path');

const out = path.join(__dirname, '..', 'tests', 'data', 'conn', 'server_address.json');

function origin(address) {
  try {
    const u = new URL(address.trim());
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}

const spaces = ['', ' ', '\t', '\n', '\u000B', '\f', '\r', '\u00A0', '\u1680', '\u2000', '\u200A',
  '\u2028', '\u2029', '\u202F', '\u205F', '\u3000', '\uFEFF', '\u0085', '\u180E', '\u200B'];
const bases = [
  'https://10.0.0.5', 'http://10.0.0.5:3000', 'https://10.0.0.5:443', 'http://10.0.0.5:80/',
  'https://10.0.0.5/app?x=1#top', 'HTTPS://Service.Example.COM:8443/path', 'http://bücher.example',
  'https://ＥＸＡＭＰＬＥ.com', 'https://faß.de:444', 'http://[fd00::5]:3000', 'http://[FD00:0:0::5]',
  'https://[::ffff:10.0.0.5]', 'http://0x0a.0.0.5', 'http://10.5', 'https://user:pw@10.0.0.5:9/x',
  'http:10.0.0.5', 'http:/10.0.0.5', 'http:\\\\10.0.0.5\\x', 'https://10.0.0.5:65535',
  'https://10.0.0.5:65536', 'https://10.0.0.5:0', 'https://10.0.0.5:00443', 'http://a\tb.example',
  'ws://10.0.0.5', 'wss://10.0.0.5', 'ftp://10.0.0.5', 'file:///tmp', '10.0.0.5', 'localhost:3000',
  '', 'https://', 'https://[::1', 'https://exa mple.com', 'https://xn--a.com', 'javascript:alert(1)',
  'HtTp://MiXeD.example', 'https://a..b', 'https://%41.example',
];

const cases = [];
for (const b of bases) cases.push(b);
for (const s of spaces) {
  cases.push(s + 'https://10.0.0.5' + s);
  cases.push(s + 'http://h.example:8080/p');
}
const table = [...new Set(cases)].map((address) => {
  const node = origin(address);
  return { fn: 'normalize_server_address', args: [address], node, expect: node };
});
fs.writeFileSync(out, JSON.stringify(table, null, 1) + '\n');
console.log(`server_address.json: ${table.length} cases`);
