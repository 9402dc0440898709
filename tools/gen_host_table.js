#!/usr/bin/env node
// Regenerates tests/data/browser/hosts.json: the many ways of writing a loopback or unspecified
// address (and a few names), what node 20's URL makes of each as the host of an http address, and
// where a connection to that host really goes on this machine. The site policy compares hosts in
// one canonical form; two rows must meet each other's entries exactly when they go to one place.
//   node tools/gen_host_table.js
// Two servers listen on one port, one on 127.0.0.1 and one on [::1], each answering its own name;
// every spelling is fetched from that port and the answering server is recorded in "reaches"
// (null when nothing answered). A spelling the kernel routes nowhere, or a name that the resolver
// decides, carries "place": the host it must be treated as, chosen here by hand with the reason in
// "note". Each row: {input, hostname (node's URL, null when it does not parse), reaches, place?, note?}.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const outFile = path.join(__dirname, '..', 'tests', 'data', 'browser', 'hosts.json');

// [input, place, note]: place and note only where no connection decides it.
const spellings = [
  ['127.0.0.1'], ['127.0.0.1.'], ['0x7f.1'],
  ['127.0.0.1..', '127.0.0.1', 'more than one trailing dot: no resolver here takes it, the policy drops them all'],
  ['127.0.0.1...', '127.0.0.1', 'the same with three dots'],
  ['0x7f.1..', '127.0.0.1', 'an IPv4 form with two trailing dots'],
  ['2130706433'], ['0177.0.0.1'], ['127.1'], ['0.0.0.0'], ['0'], ['0.0.0.0.'], ['0x0'], ['00.0'],
  ['[::ffff:127.0.0.1]'], ['[::ffff:7f00:1]'], ['[0:0:0:0:0:ffff:127.0.0.1]'], ['[::ffff:0.0.0.0]'],
  ['[::1]'], ['[0:0:0:0:0:0:0:1]'], ['[::]'], ['[0::0]'], ['[0:0:0:0:0:0:0:0]'],
  ['[::127.0.0.1]', '127.0.0.1',
    'an IPv4-compatible address: the kernel routes it nowhere, the policy treats it as its IPv4 address'],
  ['[::7f00:1]', '127.0.0.1', 'the same address written in hexadecimal'],
  ['[::0.0.0.0]', '[::1]', 'the IPv6 unspecified address written in IPv4-compatible form'],
  ['localhost', 'localhost', 'a name: the resolver decides where it goes'],
  ['localhost.', 'localhost', 'a name with one trailing dot'],
  ['LOCALHOST..', 'localhost', 'a name with two trailing dots'],
  ['evil.test...', 'evil.test', 'a name with three trailing dots'],
  ['evil.test%2e%2E', 'evil.test', 'trailing dots written as escapes'],
];

function hostnameOf(input) {
  try {
    return new URL(`http://${input}:1/`).hostname;
  } catch {
    return null;
  }
}

function listen(host, port) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => res.end(host));
    server.on('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

function fetchFrom(hostname, port) {
  return new Promise((resolve) => {
    const req = http.get({ host: hostname.replace(/^\[|\]$/g, ''), port, path: '/', timeout: 2000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body === '::1' ? '[::1]' : body));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

async function main() {
  const v4 = await listen('127.0.0.1', 0);
  const port = v4.address().port;
  const v6 = await listen('::1', port);
  const rows = [];
  for (const [input, place, note] of spellings) {
    const hostname = hostnameOf(input);
    const isName = place !== undefined && !/^[\d[]/.test(hostname ?? '');
    const reaches = hostname === null || isName ? null : await fetchFrom(hostname, port);
    const row = { input, hostname, reaches };
    if (place !== undefined) Object.assign(row, { place, note });
    rows.push(row);
  }
  v4.close();
  v6.close();
  fs.writeFileSync(outFile, JSON.stringify(rows, null, 1) + '\n');
  console.log(`wrote ${rows.length} rows to ${path.relative(process.cwd(), outFile)}`);
}

main();
