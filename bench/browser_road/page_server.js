// The local page of the browser benchmark: a small form served on 127.0.0.1. Typing a name and
// pressing the button writes a greeting into #out, which the action list reads back.
// Prints its port on the first line and serves until its standard input closes.
//
//   node page_server.js
'use strict';
const http = require('http');

const filler = Array.from({ length: 30 }, (_, i) =>
  `<p>Paragraph ${i + 1}: a few lines of ordinary text so that the page is not trivially small.</p>`).join('\n');

const form = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Sign-up form</title>
<style>body { font-family: sans-serif; margin: 2em; } #out { font-weight: bold; }</style></head>
<body>
<h1>Sign-up</h1>
<form onsubmit="return false">
  <label for="name">Name</label> <input id="name" name="name" autocomplete="off">
  <button id="go" type="button">Send</button>
</form>
<p id="out"></p>
${filler}
<script>
  document.getElementById('go').addEventListener('click', () => {
    document.getElementById('out').textContent = 'Hello, ' + document.getElementById('name').value + '!';
  });
</script>
</body>
</html>
`;

const server = http.createServer((req, res) => {
  if (req.url === '/form.html') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(form);
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('missing');
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
