#pragma once
// A scripted HTTP server on 127.0.0.1 (a node child, plain or TLS) for the HTTP clients' tests.
// It answers the n-th connection with the n-th reply of its script (the last one repeats) and
// reports what it saw, one line each: "request " and the raw request head and body as a JSON
// string, and "closed" when a client connection ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "test_ca.hpp"

namespace qvn::test {

// One scripted reply. The fields map to the script's reply object:
//   status, reason        the status line (reason defaults to "X")
//   headers               [[name, value], ...] sent as given
//   body                  text of the body, characters U+0000-U+00FF sent as single bytes;
//                         "$PORT" becomes the peer's own port
//   fill                  a body of that many "x" bytes instead of `body`
//   framing               "length" (Content-Length, default), "chunked" or "close" (end delimits)
//   silent                accept the connection and never answer
//   interim               [[status, [[name, value], ...]], ...]: informational replies sent
//                         before the final one, in the same write
struct HttpReply {
  nlohmann::json wire;

  static HttpReply status(int code, std::string body = "", std::string framing = "length") {
    return {{{"status", code}, {"body", std::move(body)}, {"framing", std::move(framing)}}};
  }
  static HttpReply filled(int code, std::uint64_t bytes, std::string framing = "length") {
    return {{{"status", code}, {"fill", bytes}, {"framing", std::move(framing)}}};
  }
  static HttpReply silent() { return {{{"silent", true}}}; }
  // An informational (1xx) reply sent ahead of this one.
  HttpReply& interim(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
    nlohmann::json fields = nlohmann::json::array();
    for (auto& [name, value] : headers) fields.push_back({std::move(name), std::move(value)});
    wire["interim"].push_back({code, std::move(fields)});
    return *this;
  }
  HttpReply& header(std::string name, std::string value) {
    wire["headers"].push_back({std::move(name), std::move(value)});
    return *this;
  }
};

class HttpPeer {
 public:
  explicit HttpPeer(const std::vector<HttpReply>& script, const std::optional<TestCa::Leaf>& tls = std::nullopt);

  std::uint16_t port() const { return peer_.port(); }
  // The next request the peer saw, as raw text; nothing when none came in time.
  std::optional<std::string> next_request(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the next "closed" report; false when none came in time.
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::optional<std::string> next_line(std::string_view kind, std::chrono::milliseconds limit);

  NodePeer peer_;
  std::deque<std::string> pending_;
};

}  // namespace qvn::test
