/*
 * Checks how an HTTP exchange is opened and how its two kinds of time limit behave against a local
 * peer that sends its body byte by byte. get_body goes through open, send, read_body and take_body
 * in that order and turns a failure into text. get_within runs it under a limit, so an empty
 * optional means the time ran out and a string means the exchange ended by itself.
 */
#include "conn/http_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "support/lateness.hpp"
#include "support/run_async.hpp"
#include "support/stalling_peer.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using http_exchange::Expiry;
using Kind = http_exchange::OpenFailure::Kind;

Url parse(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return std::move(url).value();
}

// The body of a GET (at most 1000 bytes), or what went wrong.
boost::asio::awaitable<std::string> get_body(Url url, Expiry* expiry) {
  auto opened = co_await HttpExchange::open(url, nullptr, expiry);
  if (!opened) co_return "open failed";
  http_exchange::Request request(boost::beast::http::verb::get, http_exchange::target(url), 11);
  request.set(boost::beast::http::field::host, http_exchange::host_header(url));
  if (const auto ec = co_await opened->send(request)) co_return "send failed: " + ec.message();
  if (co_await opened->read_body(1000) != HttpExchange::BodyEnd::Complete) co_return "read failed";
  co_return opened->take_body();
}

// The expiry lives in this coroutine's frame, which stays until the awaited work is done, so the
// pointer given to get_body remains valid.
boost::asio::awaitable<std::optional<std::string>> get_within(Expiry expiry, Url url) {
  co_return co_await http_exchange::within(expiry, get_body(std::move(url), &expiry));
}

TEST(HttpExchange, OnlyHttpAndHttpsAreOpened) {
  struct Case {
    const char* url;
    Kind kind;
    std::string text;  // in the words given below
  };
  // The scheme is judged first: the file and data URLs have no host, yet they fail for their
  // scheme.
  const Case cases[] = {
      {"ftp://127.0.0.1/x", Kind::scheme, "not web: ftp"},
      {"ws://127.0.0.1/x", Kind::scheme, "not web: ws"},
      {"wss://127.0.0.1/x", Kind::scheme, "not web: wss"},
      {"file:///etc/hostname", Kind::scheme, "not web: file"},
      {"data:text/plain,x", Kind::scheme, "not web: data"},
      {"http://127.0.0.1:1/", Kind::connect, "Connection refused"},
  };
  for (const auto& c : cases) {
    const auto opened = test::run_async(HttpExchange::open(parse(c.url)));
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error().kind, c.kind) << c.url;
    // The caller supplies the wording for a bad scheme, a missing host and a missing port; a
    // failed connection gives the system's own message.
    EXPECT_EQ(opened.error().text("not web: ", "no host", "no port"), c.text) << c.url;
  }
}

TEST(HttpExchange, ALimitOnSilenceIsMovedOnByEveryByteALimitOnTheWholeIsNot) {
  // Twenty bytes of body 50 ms apart: a second in all, each gap far under the limit of 400 ms.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
  const std::string body = "abcdefghijklmnopqrst";
  {
    const test::StallingPeer slow(head, body, 50ms);
    EXPECT_EQ(test::run_async(get_within(Expiry::idle(400ms), parse(slow.url()))), body);
  }
  {
    const test::StallingPeer slow(head, body, 50ms);
    const auto started = std::chrono::steady_clock::now();
    // The bytes keep arriving, but the whole limit does not move, so the fetch ends at 400 ms
    // although the body needs a second.
    EXPECT_EQ(test::run_async(get_within(Expiry::whole(400ms), parse(slow.url()))), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 400ms + test::kLoadLateness);
  }
  {
    // Silence after two bytes: the limit on silence ends it, counted from the last byte.
    const test::StallingPeer stalled(head, "ab", 200ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::run_async(get_within(Expiry::idle(400ms), parse(stalled.url()))), std::nullopt);
    // The two bytes come 200 ms apart, the second at about 400 ms, and 400 ms of silence after it
    // make 800 ms. A limit counted from the start would end at 400.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  }
}

}  // namespace
}  // namespace qvn
