/*
 * Checks HttpFetcher against a scripted local server, and where needed a scripted name service and
 * a test certificate authority. get() makes a fetcher, runs one request to its end and hands back
 * the reply or an error text. A status such as 404 or 500 is a normal reply with its body, while
 * redirects, oversized bodies, timeouts and connection failures are errors. The peer answers in
 * script order, so the fetches of a test must follow the order of its replies.
 */
#include "conn/http_get.hpp"

#include <gtest/gtest.h>

#include "conn/http_exchange.hpp"
#include "support/http_peer.hpp"
#include "support/lateness.hpp"
#include "support/name_service.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::HttpPeer;
using test::HttpReply;

std::string local(std::uint16_t port, std::string_view rest = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(rest);
}

Expected<FetchResponse> get(const std::string& url, std::chrono::milliseconds limit = HttpFetcher::kTimeLimit) {
  auto fetcher = HttpFetcher::create(limit);
  EXPECT_TRUE(fetcher);
  return test::run_async(fetcher->get(url));
}

// One reply of a scripted peer and what the fetch gives for it: the error text, or the status
// with the reply's body.
struct ReplyCase {
  HttpReply reply;
  std::optional<std::string> error;
  // Not looked at when an error is expected; such cases put 0 here.
  std::uint16_t status;
};

// Serves the replies in order, one fetch each.
void expect_replies(const std::vector<ReplyCase>& cases) {
  // The script is complete before the peer starts, and the second loop then walks the same cases
  // in the same order, which pairs each fetch with its reply.
  std::vector<HttpReply> script;
  for (const auto& c : cases) script.push_back(c.reply);
  HttpPeer peer(script);
  for (const auto& c : cases) {
    const auto r = get(local(peer.port()));
    if (c.error) {
      ASSERT_FALSE(r) << c.reply.wire.dump();
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << c.reply.wire.dump() << ": " << r.error();
      EXPECT_EQ(r->status, c.status);
      // The expected body is read back from the scripted reply itself, with an empty text for a
      // reply that has none, such as the 204.
      EXPECT_EQ(r->body, c.reply.wire.value("body", ""));
    }
  }
}

TEST(HttpFetcher, SendsOneBareGetWithoutFragment) {
  HttpPeer peer({HttpReply::status(200, "{}")});
  const auto r = get(local(peer.port(), "/api/desktop/config?x=1#top"));
  ASSERT_TRUE(r) << r.error();
  // The request is compared byte for byte, so an added header such as User-Agent would fail here,
  // as would the fragment #top.
  EXPECT_EQ(peer.next_request(), "GET /api/desktop/config?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(peer.port()) + "\r\n\r\n");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
}

TEST(HttpFetcher, HostHeaderAndTargetOfAUrl) {
  // The Host header drops the scheme's default port, keeps the brackets of an IPv6 address and
  // uses the ASCII form of an international name. In the target an empty path becomes a slash, a
  // lone question mark stays, an existing %7e is untouched and a space becomes %20.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://10.0.0.5:8080/api/desktop/config?x=1#top", "10.0.0.5:8080", "/api/desktop/config?x=1"},
      {"http://10.0.0.5:80/api/desktop/config", "10.0.0.5", "/api/desktop/config"},
      {"https://10.0.0.5:443", "10.0.0.5", "/"},
      {"https://[fd00::5]:9000/a?", "[fd00::5]:9000", "/a?"},
      {"https://Bücher.example/%7e x", "xn--bcher-kva.example", "/%7e%20x"},
  };
  for (const auto& [text, host, target] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(http_exchange::host_header(*url), host);
    EXPECT_EQ(http_exchange::target(*url), target);
  }
  // The bare address is what the connection goes to.
  const auto v6 = Url::parse("https://[fd00::5]:9000/");
  const auto host = transport::net_host(*v6->host_value());
  ASSERT_TRUE(host && std::holds_alternative<boost::asio::ip::address>(*host));
  EXPECT_EQ(std::get<boost::asio::ip::address>(*host).to_string(), "fd00::5");
}

TEST(HttpFetcher, StatusesAndBodies) {
  const std::string redirect = "리디렉션은 따르지 않는다: ";
  // Nothing listens where the 301 points, so following it would give a connection error instead of
  // this text. The 399 has no Location and is refused as well: the status decides.
  const std::vector<ReplyCase> cases = {
      {HttpReply::status(404, "missing"), std::nullopt, 404},
      {HttpReply::status(500, "boom", "chunked"), std::nullopt, 500},
      {HttpReply::status(204), std::nullopt, 204},
      {HttpReply::status(301).header("Location", "http://127.0.0.1:1/"), redirect + "301", 0},
      {HttpReply::status(302, "moved").header("Location", "/elsewhere"), redirect + "302", 0},
      {HttpReply::status(399), redirect + "399", 0},
  };
  expect_replies(cases);
}

TEST(HttpFetcher, InterimRepliesAreSkippedBeforeTheFinalOne) {
  const std::vector<std::pair<std::string, std::string>> hints = {{"Link", "</a.css>; rel=preload"}};
  // Several interim replies in a row are passed over, whatever the framing of the final one. An
  // error names the final status too: 103 followed by 302 reports 302.
  const std::vector<ReplyCase> cases = {
      {HttpReply::status(200, "{}").interim(100), std::nullopt, 200},
      {HttpReply::status(200, "hinted", "chunked").interim(103, hints), std::nullopt, 200},
      {HttpReply::status(404, "gone", "close").interim(100).interim(103, hints).interim(102), std::nullopt, 404},
      {HttpReply::status(302).interim(103, hints).header("Location", "/x"), "리디렉션은 따르지 않는다: 302", 0},
  };
  expect_replies(cases);
}

TEST(HttpFetcher, DiscoveryThroughEarlyHints) {
  // $PORT stands for the peer's own port, which is not known while the script is written. The web
  // port has to equal the address's port, or the bridge port 65000 would be ignored.
  HttpPeer peer({HttpReply::status(200, R"({"success": true, "data": {"apiPort": 65000, "webPort": $PORT}})")
                     .interim(103, {{"Link", "</app.js>; rel=preload"}})});
  auto fetcher = HttpFetcher::create();
  ASSERT_TRUE(fetcher);
  const auto got = test::run_async(endpoints::discover_endpoints(*fetcher, local(peer.port())));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->discovered);
  EXPECT_EQ(got->bridge_url, "http://127.0.0.1:65000");
}

TEST(HttpFetcher, BodyLimitWithEveryFraming) {
  for (const char* framing : {"length", "chunked", "close"}) {
    // 65536 bytes are accepted and one more is not. Chunked and close framing announce no total
    // length, so there the limit has to be applied to the bytes as they arrive.
    HttpPeer peer({HttpReply::filled(200, 65536, framing), HttpReply::filled(200, 65537, framing),
                   HttpReply::filled(404, 65537, framing)});
    const auto at_limit = get(local(peer.port()));
    ASSERT_TRUE(at_limit) << framing << ": " << at_limit.error();
    EXPECT_EQ(at_limit->body.size(), 65536u);
    // The second round fetches the 404, whose oversized body turns it into an error as well, so
    // its status is lost.
    for (int i = 0; i < 2; ++i) {
      const auto over = get(local(peer.port()));
      ASSERT_FALSE(over) << framing;
      EXPECT_EQ(over.error(), "length limit exceeded");
    }
  }
}

TEST(HttpFetcher, SilentServerTimesOutAndTheConnectionCloses) {
  HttpPeer peer({HttpReply::silent()});
  const auto started = std::chrono::steady_clock::now();
  const auto r = get(local(peer.port()), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "조회 시간 초과");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The request did arrive, so the timeout came from the wait for a reply and not from connecting.
  EXPECT_TRUE(peer.next_request());
  // Giving up must also close the socket; otherwise the peer would still see an open connection
  // after the fetch has returned.
  EXPECT_TRUE(peer.wait_closed(2s));
}

TEST(HttpFetcher, TheTimeLimitCoversTheNameLookup) {
  test::NameService names;
  names.stall("stalled.test");
  auto fetcher = HttpFetcher::create(300ms);
  ASSERT_TRUE(fetcher);
  const auto started = std::chrono::steady_clock::now();
  // The name is never resolved within the limit, so no connection to the port is tried. A limit
  // that began with the connection would not end this fetch.
  const auto r = test::run_async(fetcher->get("http://stalled.test:1/api/desktop/config"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "조회 시간 초과");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + test::kLoadLateness);  // not held by the stalled lookup
}

TEST(HttpFetcher, ANameIsLookedUpAndItsAddressesTriedInOrder) {
  HttpPeer peer({HttpReply::status(200, "{}")});
  test::NameService names;
  names.answer("svc.test", {"127.0.0.2", "127.0.0.1"});  // nobody listens on the first
  const std::string port = std::to_string(peer.port());
  const auto r = get("http://svc.test:" + port + "/x");
  ASSERT_TRUE(r) << r.error();
  // The Host header carries the name from the URL, not the address that answered.
  EXPECT_EQ(peer.next_request(), "GET /x HTTP/1.1\r\nHost: svc.test:" + port + "\r\n\r\n");
}

TEST(HttpFetcher, AddressAndConnectionFailures) {
  struct Case {
    std::string url;
    std::optional<std::string> error;  // nothing: any non-empty text
  };
  // The last two texts are left open and need only be non-empty; the refused schemes have a fixed
  // wording.
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "지원하지 않는 방식: ftp"},
      {"ws://127.0.0.1/x", "지원하지 않는 방식: ws"},
      {"not a url", std::nullopt},
      {"http://127.0.0.1:1/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = get(c.url);
    ASSERT_FALSE(r) << c.url;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_FALSE(r.error().empty()) << c.url;
    }
  }
}

TEST(HttpFetcher, TlsWithTheTrustedAuthorityOnly) {
  test::TestCa ca;
  test::TestCa stranger;
  // The certificate has to name the IP address, since the URL below addresses the server by it and
  // not by a host name.
  const auto leaf = ca.issue({"IP:127.0.0.1"});
  HttpPeer peer({HttpReply::status(200, "secure")}, leaf);
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/desktop/config";
  {
    // The variable is set before get() creates its fetcher, so the fetcher made inside this block
    // trusts the authority that issued the server's certificate.
    test::ScopedEnv trust("SSL_CERT_FILE", ca.cert().string());
    const auto r = get(url);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "secure");
    EXPECT_EQ(peer.next_request(),
              "GET /api/desktop/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n\r\n");
  }
  // Same server and certificate, but now a different authority is trusted, so the fetch must fail.
  test::ScopedEnv trust("SSL_CERT_FILE", stranger.cert().string());
  const auto refused = get(url);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST(HttpFetcher, DiscoveryOverARealServer) {
  // The address's own port is the web port; the bridge is served on another one.
  HttpPeer peer({HttpReply::status(200, R"({"success": true, "data": {"apiPort": 65000, "webPort": $PORT}})")});
  auto fetcher = HttpFetcher::create();
  ASSERT_TRUE(fetcher);
  // The path and query belong to the user's address only: the request below goes to the config
  // path, and the web URL is the bare origin.
  const auto address = local(peer.port(), "/app?x=1");
  const auto got = test::run_async(endpoints::discover_endpoints(*fetcher, address));
  ASSERT_TRUE(got);
  const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(got->web_url, origin);
  EXPECT_EQ(got->bridge_url, "http://127.0.0.1:65000");
  EXPECT_TRUE(got->discovered);
  EXPECT_EQ(peer.next_request(), "GET /api/desktop/config HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(peer.port()) + "\r\n\r\n");
}

}  // namespace
}  // namespace qvn
