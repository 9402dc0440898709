#include "api/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/types.hpp"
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

// Besides serving as the good reply, this body is sent with a 404 below: as it does not report a
// failure, it must add no code or message to that error.
constexpr const char* kListBody = R"({"success": true, "data": {"tasks": [{"id": "t1", "status": "done"}], "total": 1}})";
// Inside the raw string the \n is a JSON escape, so the decoded message holds a real line feed.
constexpr const char* kFailure = R"({"success": false, "error": {"code": "nope", "message": "not\nhere"}})";

// The path is appended as given, so a test can hand the client untidy input such as "/svc//".
std::string local(const HttpPeer& peer, std::string_view path = "") {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + std::string(path);
}

// Includes its own line ending, so it can be spliced straight into an expected request.
std::string host(const HttpPeer& peer) { return "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"; }

// A failed create is reported with its address, but value() is taken all the same, so pass only
// addresses and limits that create accepts. Tests of refused input call ApiClient::create
// directly.
ApiClient client_for(const std::string& base, std::string key = "key-1",
                     RequestLimits limits = {16 * 1024 * 1024, std::chrono::seconds(20)}) {
  auto c = ApiClient::create(base, ApiKey(std::move(key)), limits);
  EXPECT_TRUE(c) << base;
  return std::move(c).value();
}

// Blocks until the call has finished. With both filters absent the query still carries
// executor=local.
Expected<TaskList, ApiError> list(const ApiClient& client) {
  return test::run_async(client.call<TaskList>(client::req_list_tasks(std::nullopt, std::nullopt)));
}

TEST(ApiClient, ListRequestOnTheWire) {
  HttpPeer peer({HttpReply::status(200, kListBody)});
  // The client is a temporary that lives to the end of this statement, which is long enough
  // because list returns only after the call is over.
  const auto r = list(client_for(local(peer)));
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind());
  ASSERT_EQ(r->tasks.size(), 1u);
  EXPECT_EQ(r->tasks[0].id, "t1");
  // The whole request is compared, so an added header, a different order or different letter case
  // fails here.
  EXPECT_EQ(peer.next_request(), "GET /api/agent-tasks?executor=local HTTP/1.1\r\n" + host(peer) +
                                     "x-api-key: key-1\r\n\r\n");
}

TEST(ApiClient, DetailRequestUnderABasePath) {
  // The task comes in its array form: thirteen places, with the id and status first and null for
  // each absent member.
  HttpPeer peer({HttpReply::status(200, R"({"success": true, "data": {"task": ["a/b", "s", null, null, null, null,
      null, null, null, null, null, null, null], "steps": []}})")});
  // A key holding a line feed cannot travel in a header: it goes out empty.
  const auto client = client_for(local(peer, "/svc//"), "bad\nkey");
  // The slash in the id has to arrive as %2F; sent raw it would split the id into two path
  // segments.
  const auto r = test::run_async(client.call<TaskDetail>(client::req_get_task("a/b")));
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind());
  EXPECT_EQ(r->task.id, "a/b");
  EXPECT_EQ(peer.next_request(), "GET /svc/api/agent-tasks/a%2Fb HTTP/1.1\r\n" + host(peer) + "x-api-key: \r\n\r\n");
}

// An interim 1xx reply precedes the real one on the same connection. The script puts one before a
// success, two in a row before a chunked failure and one before a redirect, and the outcome must
// come from the final status each time.
TEST(ApiClient, InterimRepliesAreSkippedBeforeTheFinalOne) {
  HttpPeer peer({HttpReply::status(200, kListBody).interim(103, {{"Link", "</a.css>; rel=preload"}}),
                 HttpReply::status(401, kFailure, "chunked").interim(100).interim(103),
                 HttpReply::status(302).interim(100)});
  const auto client = client_for(local(peer));
  const auto r = list(client);
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind());
  ASSERT_EQ(r->tasks.size(), 1u);
  const auto refused = list(client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ApiErrorKind::Unauthorized);
  ASSERT_TRUE(refused.error().server());
  EXPECT_EQ(refused.error().server()->status(), 401);
  EXPECT_EQ(refused.error().server()->code(), "nope");
  const auto moved = list(client);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ApiErrorKind::HttpStatus);
  EXPECT_EQ(moved.error().server()->status(), 302);
}

// A tab is allowed inside a header value, so this key travels unchanged, unlike one with a line
// feed.
TEST(ApiClient, BodyAndIdempotencyKeyFollowTheKey) {
  HttpPeer peer({HttpReply::status(200, R"({"success": true, "data": {}})")});
  const auto client = client_for(local(peer), "k\tey");
  // Entry 0 is the POST to /api/agent-tasks, as the expected request line shows. Its idempotency
  // key and body are filled in by hand here.
  Prepared create(0);
  create.idempotency_key = "idem-1";
  create.body = nlohmann::json{{"goal", "fix é"}, {"executor", "local"}};
  const auto r = test::run_async(client.send(create));
  ASSERT_TRUE(r);
  // The members appear in sorted order, executor before goal, because nlohmann::json keeps object
  // keys sorted whatever order they were given in. The length sent is in bytes: é takes two in
  // UTF-8, so these 35 characters give a Content-Length of 36.
  const std::string body = R"({"executor":"local","goal":"fix é"})";
  EXPECT_EQ(peer.next_request(), "POST /api/agent-tasks HTTP/1.1\r\n" + host(peer) +
                                     "x-api-key: k\tey\r\nidempotency-key: idem-1\r\ncontent-type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  // A carriage return in the idempotency key stops the call with an error, whereas an API key that
  // cannot travel is replaced by an empty value and the request still goes out.
  create.idempotency_key = "a\rb";
  const auto refused = test::run_async(client.send(create));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::invalid_input("제출 키가 올바르지 않습니다"));
}

TEST(ApiClient, EveryStatusMapsToItsError) {
  // An empty server means the error carries no service account at all, which differs from an
  // account holding nothing but the status.
  struct Case {
    HttpReply reply;
    ApiErrorKind kind;
    std::optional<ServerError> server;
  };
  // The expected message is "nothere" because ServerError drops control characters, here the line
  // feed in kFailure.
  const auto account = [](std::uint16_t status) { return ServerError::create(status, "nope", "nothere"); };
  // For replies whose body yields no code or message, leaving just the status.
  const auto bare = [](std::uint16_t status) { return ServerError::create(status, std::nullopt, std::nullopt); };
  // The status decides before the body does: a 404 with a success body is still HttpStatus. Under
  // 200 the envelope decides, and only the boolean false counts as a reported failure; the string
  // "false" is a Decode error.
  const Case cases[] = {
      {HttpReply::status(401, kFailure), ApiErrorKind::Unauthorized, account(401)},
      {HttpReply::status(403, kFailure), ApiErrorKind::Forbidden, account(403)},
      {HttpReply::status(409, kFailure), ApiErrorKind::Conflict, account(409)},
      {HttpReply::status(429, "slow down"), ApiErrorKind::RateLimited, bare(429)},
      {HttpReply::status(404, kFailure, "chunked"), ApiErrorKind::HttpStatus, account(404)},
      {HttpReply::status(404, kListBody), ApiErrorKind::HttpStatus, bare(404)},
      {HttpReply::status(500, kFailure, "close"), ApiErrorKind::ServerFailure, account(500)},
      {HttpReply::status(503, "<html>"), ApiErrorKind::ServerFailure, bare(503)},
      // Redirects are not followed and their bodies not read.
      {HttpReply::status(302, kFailure).header("Location", "/elsewhere"), ApiErrorKind::HttpStatus, bare(302)},
      {HttpReply::status(200, kFailure), ApiErrorKind::Unsuccessful, account(200)},
      {HttpReply::status(200, R"({"success": "false", "data": {}})"), ApiErrorKind::Decode, std::nullopt},
      {HttpReply::status(200, R"({"success": true})"), ApiErrorKind::Decode, std::nullopt},
      {HttpReply::status(200, "plain"), ApiErrorKind::Decode, std::nullopt},
  };
  // One peer answers the n-th connection with the n-th reply.
  std::vector<HttpReply> script;
  // Script and calls walk the same array, which pairs row n with connection n. A call that opened
  // a second connection would shift every later row.
  for (const auto& c : cases) script.push_back(c.reply);
  HttpPeer peer(script);
  const auto client = client_for(local(peer));
  for (const auto& c : cases) {
    const auto r = list(client);
    ASSERT_FALSE(r) << c.reply.wire.dump();
    EXPECT_EQ(r.error().kind(), c.kind) << c.reply.wire.dump();
    EXPECT_EQ(r.error().server(), c.server) << c.reply.wire.dump();
  }
}

// The size limit gives ResponseTooLarge only for a success status. With a limit of 1000, a 200
// with 1000 bytes is read and ends as Decode, a 200 with 1001 is too large, and a 500 or 404 with
// 1001 keeps the kind its status picks.
TEST(ApiClient, BodyLimitAfterTheStatus) {
  constexpr std::uint64_t kLimit = 1000;
  const RequestLimits limits{kLimit, std::chrono::seconds(20)};
  // A Content-Length announces the size up front, while chunked and close-delimited bodies reveal
  // it only as bytes arrive, so the limit is tried with each framing.
  for (const char* framing : {"length", "chunked", "close"}) {
    // Exactly at the limit the body is read (and then fails to decode as an envelope).
    HttpPeer peer({HttpReply::filled(200, kLimit, framing), HttpReply::filled(200, kLimit + 1, framing),
                   HttpReply::filled(500, kLimit + 1, framing), HttpReply::filled(404, kLimit + 1, framing)});
    const auto client = client_for(local(peer), "k", limits);
    // Same order as the four replies above.
    const ApiErrorKind expected[] = {ApiErrorKind::Decode, ApiErrorKind::ResponseTooLarge,
                                     ApiErrorKind::ServerFailure, ApiErrorKind::HttpStatus};
    for (const auto kind : expected) {
      const auto r = list(client);
      ASSERT_FALSE(r) << framing;
      EXPECT_EQ(r.error().kind(), kind) << framing;
      // Errors without an account are skipped. Where there is one, the oversized body must not
      // have supplied a message.
      if (r.error().server()) {
        EXPECT_FALSE(r.error().server()->message());
      }
    }
  }
}

TEST(ApiClient, TimeLimitAndAbandonedCallsCloseTheConnection) {
  HttpPeer peer({HttpReply::silent()});
  const auto client = client_for(local(peer), "k", {1024, 300ms});
  const auto r = list(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::timeout());
  // This also takes the first request off the peer, so the loop further down waits for the second
  // client's request and not this one.
  EXPECT_TRUE(peer.next_request());
  EXPECT_TRUE(peer.wait_closed(2s));

  // The owner drops a call in flight: its connection goes with it.
  const auto patient = client_for(local(peer), "k", {1024, std::chrono::hours(1)});
  {
    // Leaving the block destroys io and with it the suspended coroutine, which is how the call is
    // abandoned. The loop alternates short waits on the peer with short runs of io until the
    // request has arrived, so the call is in flight by then. With a limit of one hour, the close
    // seen afterwards cannot come from a timeout.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await patient.call<TaskList>(client::req_list_tasks(std::nullopt, std::nullopt));
        },
        boost::asio::detached);
    while (!peer.next_request(10ms)) io.run_for(10ms);
  }
  EXPECT_TRUE(peer.wait_closed(2s));
}

TEST(ApiClient, TheTimeLimitCoversTheNameLookup) {
  test::NameService names;
  // Set before the call, so the lookup is already stalled when the client asks. Port 1 of the
  // address is never reached.
  names.stall("stalled.test");
  const auto client = client_for("http://stalled.test:1", "key-1", {1024, 300ms});
  const auto started = std::chrono::steady_clock::now();
  const auto r = list(client);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiErrorKind::Timeout);
  // The lower bound shows that the call waited out its limit and did not end early on a failed
  // lookup. The upper bound leaves room for a loaded machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + test::kLoadLateness);  // not held by the stalled lookup
}

TEST(ApiClient, NetworkFailures) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused.
  const auto refused = list(client_for("http://127.0.0.1:1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::network());

  // The peer's certificate is issued by ca; stranger exists only to be trusted in its place.
  test::TestCa ca;
  test::TestCa stranger;
  // The certificate names the IP address because the client connects by address and not by host
  // name.
  HttpPeer peer({HttpReply::status(200, kListBody)}, ca.issue({"IP:127.0.0.1"}));
  const std::string base = "https://127.0.0.1:" + std::to_string(peer.port());
  {
    // OpenSSL takes its default trusted certificates from this variable, so it is set before the
    // client is built and stays set until the call is over.
    test::ScopedEnv trust("SSL_CERT_FILE", ca.cert().string());
    const auto r = list(client_for(base));
    ASSERT_TRUE(r) << static_cast<int>(r.error().kind());
  }
  // The peer and its certificate are unchanged and only the trusted issuer differs. The failure is
  // reported as the same network error as a refused connection.
  test::ScopedEnv trust("SSL_CERT_FILE", stranger.cert().string());
  const auto untrusted = list(client_for(base));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), ApiError::network());
}

TEST(ApiClient, RefusedBeforeAnyConnection) {
  // Each row sets one of the two limits to zero; both give the same message.
  const std::pair<RequestLimits, const char*> limits[] = {
      {{0, std::chrono::seconds(20)}, "요청 한도는 0 보다 커야 합니다"},
      {{1, std::chrono::nanoseconds(0)}, "요청 한도는 0 보다 커야 합니다"},
  };
  for (const auto& [l, text] : limits) {
    const auto c = ApiClient::create("https://h", ApiKey("k"), l);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ApiError::invalid_input(text));
  }
  // The address is checked first.
  const auto bad = ApiClient::create("https://h/?q", ApiKey("k"), {0, std::chrono::nanoseconds(0)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError::invalid_input("서버 주소가 올바르지 않습니다"));

  HttpPeer peer({HttpReply::status(200, kListBody)});
  const auto client = client_for(local(peer));
  // These ids would change which resource is addressed: an empty one leaves a bare trailing slash,
  // and URL parsers resolve dot segments, so /api/agent-tasks/.. would turn into /api/.
  for (const char* id : {"", ".", ".."}) {
    const auto r = test::run_async(client.call<TaskDetail>(client::req_get_task(id)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::invalid_input("경로 값이 올바르지 않습니다"));
  }
  // Waits a short while to show that none of the refused calls reached the peer.
  EXPECT_FALSE(peer.next_request(200ms));
}

}  // namespace
}  // namespace qvn
