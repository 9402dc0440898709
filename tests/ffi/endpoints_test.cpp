/*
 * Checks how a server address becomes a pair of endpoints. The tests run against a loopback HTTP
 * peer, a refused port and a name service that never answers in time, so nothing leaves the
 * machine. A usable discovery document sets the last field to true; a failed discovery still
 * yields a value, with that field false. Only a call from a thread already running an event loop
 * gives an error.
 */
#include "ffi/endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/http_peer.hpp"
#include "support/lateness.hpp"
#include "support/name_service.hpp"

namespace qvn::ffi {
namespace {

using test::HttpPeer;
using test::HttpReply;

TEST(ResolveEndpoints, DiscoversOnLoopback) {
  // The document names the peer's own port for the web pages and another for the bridge.
  HttpPeer peer({HttpReply::status(200, R"({"success": true, "data": {"apiPort": 1, "webPort": $PORT}})")});
  const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
  const auto found = resolve_endpoints(origin + "/some/path?q=1");
  ASSERT_TRUE(found);
  // The path and query are dropped before the fixed discovery path is requested. `apiPort` 1 fills
  // the first field, and `webPort`, the peer's own port, gives back the origin as the second.
  EXPECT_EQ(*found, (Endpoints{"http://127.0.0.1:1", origin, true}));
  EXPECT_TRUE(peer.next_request()->starts_with("GET /api/desktop/config HTTP/1.1\r\n"));
}

TEST(ResolveEndpoints, FallsBackWithoutDiscovery) {
  const struct {
    std::string server;
    Endpoints expect;
  } cases[] = {
      {"not a url", {"not a url", "not a url", false}},
      {"", {"", "", false}},
      {"ftp://127.0.0.1/x", {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x", false}},
      {"http://127.0.0.1:1/app", {"http://127.0.0.1:1", "http://127.0.0.1:1", false}},  // refused
  };
  // Text that is not an http address comes back unchanged in both fields, while a valid one is cut
  // to its origin: `/app` disappears.
  for (const auto& c : cases) {
    const auto found = resolve_endpoints(c.server);
    ASSERT_TRUE(found) << c.server;
    EXPECT_EQ(*found, c.expect) << c.server;
  }
  HttpPeer peer({HttpReply::status(404, "")});
  const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(resolve_endpoints(origin), (Endpoints{origin, origin, false}));
}

TEST(ResolveEndpoints, AStalledNameLookupEndsWithTheDiscoveryLimit) {
  using namespace std::chrono_literals;
  test::NameService names;
  names.stall("stalled.test");
  const auto started = std::chrono::steady_clock::now();
  const auto found = resolve_endpoints("http://stalled.test:8080/app");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Endpoints{"http://stalled.test:8080", "http://stalled.test:8080", false}));
  // The fetch's own limit, and no wait for the lookup when the runtime goes.
  EXPECT_GE(took, 5000ms);
  EXPECT_LT(took, 5000ms + test::kLoadLateness);  // the stalled lookup is not waited for
}

TEST(ResolveEndpoints, RefusedOnAThreadThatDrivesARuntime) {
  boost::asio::io_context io;
  std::optional<Expected<Endpoints, HostError>> inside;
  // The handler runs inside `io.run()`, so the call is made on a thread that is driving a loop.
  boost::asio::post(io, [&] { inside = resolve_endpoints("http://127.0.0.1:1"); });
  io.run();
  ASSERT_TRUE(inside);
  // The outer optional shows that the handler ran; the inner result holds the refusal.
  ASSERT_FALSE(*inside);
  EXPECT_EQ(inside->error(), HostError::Internal);
}

}  // namespace
}  // namespace qvn::ffi
