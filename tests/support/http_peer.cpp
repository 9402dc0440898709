/*
 * Runs a small node server from a JSON script and turns the lines it prints back into results for
 * the test. The constructor packs the replies, and for TLS the certificate and key paths, into the
 * child's arguments. The server's reports then arrive as one stream of lines, which next_request
 * and wait_closed both read through next_line. Lines of the other kind wait in pending_, so
 * neither call loses what the other needs.
 */
#include "http_peer.hpp"

namespace qvn::test {
namespace {

// A reply is picked when a connection opens and answers only its first request; with two replies,
// the third connection gets index min(2, 1), the second reply again. The request is complete once
// the blank line and Content-Length further bytes have arrived, or the head alone without that
// header. A silent reply still reports its request. A chunked body is cut every 1000 bytes, so
// 2500 bytes go out as chunks of 3e8, 3e8 and 1f4.
constexpr const char* kScript = R"(
const net = require('net'), tls = require('tls'), fs = require('fs');
const args = process.argv.slice(1);
let server, script;
const onConnection = (socket) => {
  const reply = script[Math.min(count++, script.length - 1)];
  let seen = Buffer.alloc(0), answered = false;
  socket.on('close', () => console.log('closed'));
  socket.on('error', () => {});
  socket.on('data', (d) => {
    seen = Buffer.concat([seen, d]);
    const end = seen.indexOf('\r\n\r\n');
    if (end < 0 || answered) return;
    const head = seen.subarray(0, end + 4).toString('latin1');
    const m = /\r\ncontent-length: *(\d+)/i.exec(head);
    if (m && seen.length < end + 4 + Number(m[1])) return;
    answered = true;
    console.log('request ' + JSON.stringify(seen.toString('latin1')));
    if (reply.silent) return;
    const text = (reply.body || '').replaceAll('$PORT', String(server.address().port));
    const body = reply.fill !== undefined ? Buffer.alloc(reply.fill, 'x') : Buffer.from(text, 'latin1');
    const framing = reply.framing || 'length';
    let out = '';
    for (const [code, hs] of reply.interim || []) {
      out += `HTTP/1.1 ${code} Interim\r\n`;
      for (const [n, v] of hs) out += `${n}: ${v}\r\n`;
      out += '\r\n';
    }
    out += `HTTP/1.1 ${reply.status} ${reply.reason || 'X'}\r\n`;
    for (const [n, v] of reply.headers || []) out += `${n}: ${v}\r\n`;
    if (framing === 'length') out += `Content-Length: ${body.length}\r\n`;
    if (framing === 'chunked') out += 'Transfer-Encoding: chunked\r\n';
    if (framing === 'close') out += 'Connection: close\r\n';
    socket.write(out + '\r\n');
    if (framing === 'chunked') {
      for (let i = 0; i < body.length; i += 1000) {
        const part = body.subarray(i, i + 1000);
        socket.write(part.length.toString(16) + '\r\n');
        socket.write(Buffer.concat([part, Buffer.from('\r\n')]));
      }
      socket.write('0\r\n\r\n');
    } else {
      socket.write(body);
    }
    if (framing === 'close') socket.end();
  });
};
let count = 0;
if (args[0] === 'tls') {
  server = tls.createServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) }, onConnection);
  script = JSON.parse(args[3]);
} else {
  server = net.createServer(onConnection);
  script = JSON.parse(args[0]);
}
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)";

// The script tells TLS from plain by its first argument, so the word tls and both paths must come
// before the JSON.
std::vector<std::string> peer_args(const std::vector<HttpReply>& script, const std::optional<TestCa::Leaf>& tls) {
  nlohmann::json replies = nlohmann::json::array();
  for (const auto& r : script) replies.push_back(r.wire);
  std::vector<std::string> args;
  if (tls) args = {"tls", tls->cert.string(), tls->key.string()};
  args.push_back(replies.dump());
  return args;
}

}  // namespace

HttpPeer::HttpPeer(const std::vector<HttpReply>& script, const std::optional<TestCa::Leaf>& tls)
    : peer_(kScript, peer_args(script, tls)) {}

std::optional<std::string> HttpPeer::next_line(std::string_view kind, std::chrono::milliseconds limit) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->starts_with(kind)) continue;
    std::string found = it->substr(kind.size());
    pending_.erase(it);
    return found;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew for each line, so a run of other reports cannot stretch the wait past the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = peer_.read_line(left);
    if (!line) return std::nullopt;
    if (line->starts_with(kind)) return line->substr(kind.size());
    pending_.push_back(std::move(*line));  // another kind of report, kept for its own reader
  }
}

std::optional<std::string> HttpPeer::next_request(std::chrono::milliseconds limit) {
  auto line = next_line("request ", limit);
  if (!line) return std::nullopt;
  // The raw request travels as a JSON string of latin1 characters; give back its bytes.
  const auto text = nlohmann::json::parse(*line).get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
      ++i;
    } else {
      // A character from U+0080 to U+00FF is two bytes in UTF-8: C3 A9 gives (3 << 6) | 29 hex =
      // E9. Longer sequences cannot occur, because the script decodes the request as latin1.
      bytes.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      i += 2;
    }
  }
  return bytes;
}

// Uses up one report per call, so waiting for two connections to end takes two calls.
bool HttpPeer::wait_closed(std::chrono::milliseconds limit) { return next_line("closed", limit).has_value(); }

}  // namespace qvn::test
