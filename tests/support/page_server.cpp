/*
 * Runs an HTTP server as a node child whose whole program is the script string below. The
 * constructor hands the script to the peer with the fixture folder as its argument. The script
 * listens on a port the system picks and prints that number as its first line, then one line for
 * each request as it arrives. A SERVED line follows its request line only when the /slow wait is
 * over, so lines of other requests may stand between the two.
 */
#include "page_server.hpp"

namespace qvn::test {
namespace {

constexpr const char* kScript = R"JS(
const http = require('http'), fs = require('fs'), path = require('path');
const root = process.argv[1];
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.txt': 'text/plain' };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  console.log(req.method + ' ' + url.pathname + url.search);
  const q = (name, fallback) => url.searchParams.get(name) ?? fallback;
  const serveFile = (rel) => {
    const file = path.join(root, path.normalize('/' + rel).slice(1));
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('missing'); return; }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream',
                           'Cache-Control': 'no-store' });
      res.end(data);
    });
  };
  switch (url.pathname) {
    case '/hang': return;
    case '/stall':
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.write('<!doctype html><html><body><p id="early">early part</p>' + ' '.repeat(4096));
      setTimeout(() => res.end('<p id="late">late part</p></body></html>'), Number(q('ms', '3000')));
      return;
    case '/download':
      res.writeHead(200, { 'Content-Type': 'application/octet-stream',
                           'Content-Disposition': 'attachment; filename="' + q('name', 'file.bin') + '"' });
      res.end('downloaded bytes');
      return;
    case '/reset':
      req.socket.resetAndDestroy();
      return;
    case '/auth':
      res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="fixture"', 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<p>who are you?</p>');
      return;
    case '/slow':
      setTimeout(() => {
        console.log('SERVED ' + url.pathname + url.search);
        serveFile(q('to', 'index.html'));
      }, Number(q('ms', '1000')));
      return;
    default:
      serveFile(url.pathname === '/' ? 'index.html' : url.pathname);
  }
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)JS";

}  // namespace

PageServer::PageServer(std::string_view folder)
    : peer_(kScript, {std::string(QVN_TEST_DATA_DIR) + "/" + std::string(folder)}) {}

// The path is appended as it stands, with nothing escaped, so it must begin with "/".
std::string PageServer::url(std::string_view path) const {
  std::string out = "http://127.0.0.1:" + std::to_string(port());
  out += path;
  return out;
}

}  // namespace qvn::test
