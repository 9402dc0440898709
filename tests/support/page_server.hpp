#pragma once
// A small web server on 127.0.0.1 (a node child) serving the fixture pages of a folder under
// tests/data, for tests that drive a real browser. Besides the files it answers:
//   /stall?ms=N       an HTML page whose body arrives in part at once and ends after N ms, so the
//                     document stays "loading" meanwhile
//   /hang             never answers
//   /download?name=X  a file sent as an attachment named X
//   /slow?ms=N&to=P   waits N ms, then serves the file P
//   /reset            resets the connection without an answer
//   /auth             a 401 answer asking for a password (Basic)
// Every request is reported as a line "GET /path" that the test may read, and every /slow answer,
// as its wait ends, as "SERVED /path".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.hpp"

namespace qvn::test {

class PageServer {
 public:
  // `folder` is relative to tests/data.
  explicit PageServer(std::string_view folder);

  std::uint16_t port() const { return peer_.port(); }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // The next request line the server saw, or nothing within the limit.
  std::optional<std::string> next_request(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return peer_.read_line(limit);
  }

 private:
  NodePeer peer_;
};

}  // namespace qvn::test
