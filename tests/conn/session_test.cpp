#include "conn/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/timeout.hpp"
#include "support/child_process.hpp"
#include "support/lateness.hpp"
#include "support/test_ca.hpp"
#include "support/run_async.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A WebSocket server (node's ws) scripted by its first argument. It prints what it receives:
// "text <data>", "binary <hex>", "ping", "close <code> <reason>".
//   echo         echoes text and binary messages
//   frames       sends a binary JSON frame, binary JSON with invalid UTF-8, text that is not JSON,
//                an array, a bare number, then closes with 1000 "done"
//   close4000    closes with 4000 "a"
//   close-empty  closes without a status code
//   two-closes   writes two Close frames (4000 "a", then 1000 "b") on the raw socket
//   drop         destroys the connection without a Close frame
//   silent       never reads nor writes again (no pongs, no answer to a Close)
//   burst        sends 200 small text frames
//   big          sends a small frame, one of 20 MB, a string of exactly 64 MiB, a small frame, then
//                a string one byte over 64 MiB
//   oversized    sends a 65 MiB request frame ({"type":"bridge_exec","reqId":"big-1",...})
//   fragmented   sends a 600 kB text message in two fragments with a ping between them
//   stalled      sends the first 1 MiB fragment of a message and nothing more
//   trickle      sends the first 1 MiB fragment of a message, then 1 kB more every 10 ms, never
//                the last
constexpr const char* kPeer = R"(
const fs = require('fs'), http = require('http'), https = require('https'), { WebSocketServer } = require('ws');
const mode = process.argv[1];
// With a certificate and key after the mode, the peer speaks TLS.
const srv = process.argv[2] ? https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) })
                            : http.createServer();
const wss = new WebSocketServer({ server: srv });
wss.on('connection', ws => {
  ws.on('message', (data, binary) => {
    console.log((binary ? 'binary ' + data.toString('hex') : 'text ' + data.toString()));
    if (mode === 'echo') ws.send(data, { binary });
  });
  ws.on('ping', () => console.log('ping'));
  ws.on('close', (code, reason) => console.log('close ' + code + ' ' + reason.toString()));
  const raw = ws._socket;
  switch (mode) {
    case 'frames':
      ws.send(Buffer.from('{"a":1}'), { binary: true });
      ws.send(Buffer.concat([Buffer.from('"x'), Buffer.from([0xff]), Buffer.from('"')]), { binary: true });
      ws.send('not json');
      ws.send('[1,2]');
      ws.send('7');
      ws.close(1000, 'done');
      break;
    case 'close4000': ws.close(4000, 'a'); break;
    case 'close-empty': ws.close(); break;
    case 'two-closes':
      raw.write(Buffer.from([0x88, 0x03, 0x0f, 0xa0, 0x61, 0x88, 0x03, 0x03, 0xe8, 0x62]));
      break;
    case 'drop': raw.destroy(); break;
    case 'silent': raw.pause(); break;
    case 'burst': for (let i = 0; i < 200; i++) ws.send(JSON.stringify({ i })); break;
    case 'big': {
      const mib64 = 64 * 1024 * 1024;
      ws.send(JSON.stringify({ n: 1 }));
      ws.send(JSON.stringify({ n: 2, content: 'a'.repeat(20e6) }));
      ws.send('"' + 'b'.repeat(mib64 - 2) + '"');
      ws.send(JSON.stringify({ n: 3 }));
      ws.send('"' + 'c'.repeat(mib64 - 1) + '"');
      break;
    }
    case 'oversized':
      ws.send('{"type":"bridge_exec","reqId":"big-1","kind":"write","path":"a.bin","contentB64":"' +
              'QUJD'.repeat(65 * 1024 * 256) + '"}');
      break;
    case 'fragmented':
      ws.on('pong', () => console.log('pong'));
      ws.send('"' + 'f'.repeat(300000), { fin: false });
      ws.ping();
      setTimeout(() => ws.send('g'.repeat(300000) + '"', { fin: true }), 100);
      break;
    case 'stalled': ws.send('"' + 's'.repeat(1 << 20), { fin: false }); break;
    case 'trickle':
      ws.send('"' + 't'.repeat(1 << 20), { fin: false });
      setInterval(() => ws.send('t'.repeat(1024), { fin: false }), 10);
      break;
  }
});
srv.listen(0, '127.0.0.1', () => console.log(srv.address().port));
)";

// One step, abandoned when the time comes first (as an owner choosing between several sources
// would); nothing when it was abandoned.
asio::awaitable<std::optional<SessionOutcome>> step_until(Session& s, std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto r = co_await (s.step() || timer.async_wait(asio::use_awaitable));
  if (auto* frame = std::get_if<json>(&r)) co_return SessionOutcome(std::move(*frame));
  if (auto* closed = std::get_if<SessionClosed>(&r)) co_return SessionOutcome(*closed);
  co_return std::nullopt;
}

struct Fixture {
  explicit Fixture(const std::string& mode) : peer(kPeer, {mode}) {}
  // A peer speaking TLS with this certificate, for a client that trusts its authority.
  Fixture(const std::string& mode, const test::TestCa::Leaf& leaf)
      : peer(kPeer, {mode, leaf.cert.string(), leaf.key.string()}), scheme("wss://localhost:") {}

  // Opens a session to the peer with scaled-down timings.
  std::unique_ptr<Session> open(std::uint64_t ping_ms = 10000, std::uint64_t idle_ms = 60000,
                                SessionTimings timings = {20ms, 5000ms}, std::string hello = R"({"type":"hi"})",
                                BlockingPool* parse_pool = nullptr) {
    auto connector = NetConnector::create();
    const auto target = transport::ws_target(scheme + std::to_string(peer.port())).value();
    auto ws = test::run_async(io, transport::open_websocket(target, {}, **connector));
    if (!ws) throw std::runtime_error("handshake failed");
    return std::make_unique<Session>(std::move(*ws), std::move(hello), ping_ms, idle_ms, timings, parse_pool);
  }

  SessionOutcome step(Session& s) { return test::run_async(io, s.step()); }

  // Steps until the session ends; gives the frames seen and the close.
  std::pair<std::vector<json>, SessionClosed> run_to_close(Session& s) {
    std::vector<json> frames;
    for (;;) {
      auto outcome = step(s);
      if (auto* closed = std::get_if<SessionClosed>(&outcome)) return {frames, *closed};
      frames.push_back(std::get<json>(outcome));
    }
  }

  // Steps for a while; gives the frames seen, or the close if the session ended.
  std::variant<std::vector<json>, SessionClosed> run_for(Session& s, std::chrono::milliseconds span) {
    std::vector<json> frames;
    const auto until = std::chrono::steady_clock::now() + span;
    while (auto outcome = test::run_async(io, step_until(s, until))) {
      if (auto* closed = std::get_if<SessionClosed>(&*outcome)) return *closed;
      frames.push_back(std::get<json>(*outcome));
    }
    return frames;
  }

  // Lines the peer printed, until it prints nothing for a short while.
  std::vector<std::string> peer_lines(std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> lines;
    while (auto line = peer.read_line(quiet)) lines.push_back(*line);
    return lines;
  }

  test::NodePeer peer;
  std::string scheme = "ws://127.0.0.1:";
  asio::io_context io;
  BlockingPool pool;  // joined before the io_context goes, since its tasks complete into it
};

TEST(Outbox, SizesAndTheSixteenMebibyteLimit) {
  struct Case {
    WsMessage message;
    std::uint64_t size;
  };
  const Case sizes[] = {
      {WsMessage::text("abc"), 3},
      {{WsMessage::Kind::binary, "ab", std::nullopt}, 2},
      {WsMessage::ping(), 0},
      {{WsMessage::Kind::pong, "p", std::nullopt}, 1},
      {{WsMessage::Kind::close, "bye", 1000}, 3},
      {{WsMessage::Kind::close, "ignored", std::nullopt}, 0},
  };
  for (const auto& c : sizes) EXPECT_EQ(c.message.size(), c.size);

  Outbox box;
  box.queue(WsMessage::text(std::string(Outbox::kLimit - 1, 'x')));
  box.queue(WsMessage::text("y"));  // exactly at the limit: accepted
  EXPECT_FALSE(box.overflowed());
  EXPECT_EQ(box.queued_bytes(), Outbox::kLimit);
  box.queue(WsMessage::ping());  // zero bytes still fit
  EXPECT_FALSE(box.overflowed());
  box.queue(WsMessage::text("z"));  // one byte more: everything goes, for good
  EXPECT_TRUE(box.overflowed());
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.queued_bytes(), 0u);
  box.queue(WsMessage::text("later"));
  EXPECT_TRUE(box.empty());
}

TEST(Outbox, TakingGivesMessagesInOrderAndReducesTheCount) {
  Outbox box;
  box.queue(WsMessage::text("one"));
  box.queue(WsMessage::ping("pp"));
  EXPECT_EQ(box.queued_bytes(), 5u);
  EXPECT_EQ(box.take()->payload, "one");
  EXPECT_EQ(box.queued_bytes(), 2u);
  EXPECT_EQ(box.take()->kind, WsMessage::Kind::ping);
  EXPECT_FALSE(box.take());
}

TEST(Session, HelloGoesOutAfterItsDelayAndFramesComeBack) {
  Fixture f("echo");
  const auto opened = std::chrono::steady_clock::now();
  auto s = f.open(10000, 60000, {80ms, 5000ms});
  EXPECT_EQ(std::get<json>(f.step(*s)), json({{"type", "hi"}}));  // the peer echoes the hello
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 80ms);
  s->send(json::parse(R"({"b":"é","a":[1,{"z":null}]})"));
  EXPECT_EQ(std::get<json>(f.step(*s)), json::parse(R"({"a":[1,{"z":null}],"b":"é"})"));
  EXPECT_EQ(f.peer_lines(), (std::vector<std::string>{R"(text {"type":"hi"})", R"(text {"a":[1,{"z":null}],"b":"é"})"}));
}

TEST(Session, BinaryFramesAreReadAsTextAndNonJsonIsDropped) {
  Fixture f("frames");
  auto s = f.open();
  const auto [frames, closed] = f.run_to_close(*s);
  EXPECT_EQ(frames, (std::vector<json>{json::parse(R"({"a":1})"), json("x\xEF\xBF\xBD"), json::parse("[1,2]"), json(7)}));
  EXPECT_EQ(closed, (SessionClosed{1000, "done"}));
}

TEST(Session, DeeplyNestedJsonIsDroppedLikeUnparsableText) {
  Fixture f("echo");
  auto s = f.open();
  s->queue(WsMessage::text(std::string(129, '[') + std::string(129, ']')));
  s->queue(WsMessage::text(std::string(128, '[') + std::string(128, ']')));
  const auto frame = std::get<json>(f.step(*s));  // only the second comes back
  EXPECT_TRUE(frame.is_array());
  EXPECT_EQ(frame.dump().size(), 256u);
}

TEST(Session, ANumberPastTheDoubleRangeIsInfinityNotAnUnreadableFrame) {
  Fixture f("echo");
  auto s = f.open();
  s->queue(WsMessage::text(R"({"type":"bridge_exec","reqId":"r1","expiresAt":1e400,"maxResults":-1e999})"));
  const auto frame = std::get<json>(f.step(*s));
  EXPECT_EQ(frame["reqId"], "r1");
  EXPECT_EQ(frame["expiresAt"], std::numeric_limits<double>::infinity());
  EXPECT_EQ(frame["maxResults"], -std::numeric_limits<double>::infinity());
}

// Large messages are received and parsed on the pool and still come in order; one byte over
// 64 MiB is received to its end and dropped, and the session then closes with 1009, which the
// peer sees too.
TEST(Session, MessagesUpTo64MebibytesAreTakenInOrderALargerOneCloses1009) {
  Fixture f("big");
  auto s = f.open(10000, 60000, {20ms, 5000ms}, R"({"type":"hi"})", &f.pool);
  std::vector<json> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(std::get<json>(f.step(*s)));
  EXPECT_EQ(frames[0], json({{"n", 1}}));
  EXPECT_EQ(frames[1]["n"], 2);
  EXPECT_EQ(frames[1]["content"].get_ref<const std::string&>(), std::string(20'000'000, 'a'));
  EXPECT_EQ(frames[2].get_ref<const std::string&>().size(), Session::kMessageLimit - 2);
  EXPECT_EQ(frames[3], json({{"n", 3}}));
  const auto oversized = std::get<OversizedMessage>(f.step(*s));  // a string: nothing to tell
  EXPECT_FALSE(oversized.type);
  EXPECT_FALSE(oversized.req_id);
  EXPECT_EQ(std::get<SessionClosed>(f.step(*s)), (SessionClosed{1009, ""}));
  bool peer_saw_1009 = false;
  for (const auto& line : f.peer_lines()) peer_saw_1009 = peer_saw_1009 || line.starts_with("close 1009");
  EXPECT_TRUE(peer_saw_1009);
}

// A request over the limit tells its type and id; what the owner queues before its next step (the
// answer) goes out before the Close frame with 1009.
TEST(Session, ARequestOverTheLimitIsToldWithItsIdAndTheAnswerPrecedesThe1009Close) {
  Fixture f("oversized");
  auto s = f.open(600000, 600000, {20ms, 5000ms}, R"({"type":"hi"})", &f.pool);  // no ping comes between
  const auto oversized = std::get<OversizedMessage>(f.step(*s));
  EXPECT_EQ(oversized.type, json("bridge_exec"));
  EXPECT_EQ(oversized.req_id, json("big-1"));
  s->send(json{{"answer", "big-1"}});
  EXPECT_EQ(std::get<SessionClosed>(f.step(*s)), (SessionClosed{1009, ""}));
  const auto lines = f.peer_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{R"(text {"type":"hi"})", R"(text {"answer":"big-1"})", "close 1009 "}));
}

// The rest of a long message is read on the pool, which answers a ping that comes between its
// fragments; over TLS it also decrypts there (and encrypts the pong).
TEST(Session, APingBetweenTheFragmentsOfALongMessageIsAnsweredPlainAndOverTls) {
  test::TestCa ca;
  const auto leaf = ca.issue({"DNS:localhost"});
  test::ScopedEnv trust("SSL_CERT_FILE", ca.cert().string());
  for (const bool tls : {false, true}) {
    auto f = tls ? std::make_unique<Fixture>("fragmented", leaf) : std::make_unique<Fixture>("fragmented");
    auto s = f->open(10000, 60000, {20ms, 5000ms}, R"({"type":"hi"})", &f->pool);
    const auto frame = std::get<json>(f->step(*s));
    EXPECT_EQ(frame.get_ref<const std::string&>(), std::string(300000, 'f') + std::string(300000, 'g')) << tls;
    const auto lines = f->peer_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pong"), lines.end()) << tls;
  }
}

// A long message holds a pool thread only while its text flows: when the rest stalls, the stream
// comes back to the session (which can then close it as usual); a session dropped while the pool
// reads lets the thread go at once.
TEST(Session, ALongMessageHoldsAPoolThreadOnlyWhileItFlows) {
  const auto busy = [](const BlockingPool& pool) { return pool.thread_count() - pool.idle_count(); };
  const auto settles = [&](const BlockingPool& pool, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + test::kLoadLateness;
    while (busy(pool) != count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return busy(pool) == count;
  };
  {
    Fixture f("stalled");
    auto s = f.open(10000, 60000, {20ms, 300ms}, R"({"type":"hi"})", &f.pool);
    EXPECT_FALSE(test::run_async(f.io, step_until(*s, std::chrono::steady_clock::now() + 500ms)));
    EXPECT_TRUE(settles(f.pool, 0));  // nothing flows: the stream is back
    s->start_close();  // so the closing handshake runs, and the peer answers it
    EXPECT_EQ(std::get<SessionClosed>(f.step(*s)), (SessionClosed{1005, ""}));
  }
  {
    Fixture f("trickle");
    auto s = f.open(10000, 60000, {20ms, 5000ms}, R"({"type":"hi"})", &f.pool);
    // The text keeps coming: read there. On a loaded machine a piece may come later than the
    // pool's wait, which gives the stream back until the next one, so the session is stepped on.
    const auto until = std::chrono::steady_clock::now() + test::kLoadLateness;
    bool on_pool = false;
    while (!on_pool && std::chrono::steady_clock::now() < until) {
      EXPECT_FALSE(test::run_async(f.io, step_until(*s, std::chrono::steady_clock::now() + 50ms)));
      on_pool = busy(f.pool) == 1;
    }
    EXPECT_TRUE(on_pool);
    s.reset();
    EXPECT_TRUE(settles(f.pool, 0));
    f.io.restart();
    f.io.poll();  // the way back from the pool lets the stream go here
  }
}

TEST(Session, EndsWithThePeersFirstCloseOr1005Or1006) {
  struct Case {
    const char* mode;
    SessionClosed expect;
  };
  const Case cases[] = {
      {"close4000", {4000, "a"}},
      {"close-empty", {1005, ""}},
      {"two-closes", {4000, "a"}},
      {"drop", {1006, ""}},
  };
  for (const auto& c : cases) {
    Fixture f(c.mode);
    auto s = f.open();
    EXPECT_EQ(f.run_to_close(*s).second, c.expect) << c.mode;
  }
}

TEST(Session, PingsKeepAHealthyPeerAliveAndASilentOneEndsAtATick) {
  {
    Fixture f("echo");
    auto s = f.open(20, 200, {1000ms, 5000ms});
    const auto result = f.run_for(*s, 700ms);  // pongs count as received data
    EXPECT_EQ(result.index(), 0u);
    const auto lines = f.peer_lines();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "ping"), 3);
  }
  {
    Fixture f("silent");
    const auto opened = std::chrono::steady_clock::now();
    auto s = f.open(20, 90, {1000ms, 5000ms});
    EXPECT_EQ(f.run_to_close(*s).second, (SessionClosed{1006, ""}));
    // The first tick after 90 ms of silence is the one at 100 ms (the one at 80 ms sees less).
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 100ms);
  }
}

TEST(Session, PingIntervalZeroTicksEveryMillisecond) {
  Fixture f("echo");
  auto s = f.open(0, 60000, {1000ms, 5000ms});
  f.run_for(*s, 200ms);
  const auto lines = f.peer_lines();
  EXPECT_GE(std::count(lines.begin(), lines.end(), "ping"), 5);
}

TEST(Session, CloseBeforeTheHelloSendsQueuedFramesThenCloseAndNoHello) {
  Fixture f("echo");
  auto s = f.open(10000, 60000, {200ms, 5000ms});
  s->send(json{{"n", 1}});
  s->start_close();
  EXPECT_TRUE(s->closing());
  const auto [frames, closed] = f.run_to_close(*s);
  EXPECT_EQ(closed, (SessionClosed{1005, ""}));  // the peer answers our Close, which had no code
  EXPECT_EQ(f.peer_lines(), (std::vector<std::string>{R"(text {"n":1})", "close 1005 "}));
}

TEST(Session, CloseDeadlineAndIdleLimitEndASessionWhoseCloseIsNeverAnswered) {
  {
    Fixture f("silent");
    auto s = f.open(10000, 60000, {20ms, 150ms});
    s->start_close();
    EXPECT_EQ(f.run_to_close(*s).second, (SessionClosed{1006, ""}));
  }
  {
    // While closing no pings go out, but the idle check still runs on ticks.
    Fixture f("silent");
    auto s = f.open(20, 60, {20ms, 60000ms});
    s->start_close();
    EXPECT_EQ(f.run_to_close(*s).second, (SessionClosed{1006, ""}));
  }
}

TEST(Session, OverflowEndsTheSessionAs1006) {
  Fixture f("echo");
  auto s = f.open();
  s->queue(WsMessage::text(std::string(Outbox::kLimit, 'x')));
  s->queue(WsMessage::text("y"));
  EXPECT_TRUE(s->outbox().overflowed());
  EXPECT_EQ(std::get<SessionClosed>(f.step(*s)), (SessionClosed{1006, ""}));
}

TEST(Session, DiscardFinishesTheCloseInTheBackground) {
  Fixture f("echo");
  auto s = f.open();
  s->send(json{{"last", true}});
  s->start_close();
  Session::discard(std::move(s));
  f.io.restart();
  f.io.run_for(5s);  // returns early once the discarded session is gone
  EXPECT_TRUE(f.io.stopped());
  EXPECT_EQ(f.peer_lines(), (std::vector<std::string>{R"(text {"last":true})", "close 1005 "}));
}

TEST(Session, AStepAbandonedForAnotherEventLosesNoFrame) {
  Fixture f("burst");
  auto s = f.open();
  std::vector<json> frames;
  for (int rounds = 0; frames.size() < 200 && rounds < 100000; ++rounds) {
    auto outcome = test::run_async(f.io, step_until(*s, std::chrono::steady_clock::now()));
    if (outcome) frames.push_back(std::get<json>(*outcome));
  }
  ASSERT_EQ(frames.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], json({{"i", i}}));
}

TEST(Session, AStepUnderATimeLimitOnAnotherStrandLosesNoFrame) {
  Fixture f("burst");
  auto s = f.open();
  std::vector<json> frames;
  for (int rounds = 0; frames.size() < 200 && rounds < 100000; ++rounds) {
    auto outcome = test::run_async(f.io, timeout::race(timeout::deadline_after(1), s->step()));
    if (outcome) frames.push_back(std::get<json>(*outcome));
  }
  ASSERT_EQ(frames.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], json({{"i", i}}));
  // Abandoned with nothing to read: the wait ends at the limit.
  EXPECT_FALSE(test::run_async(f.io, timeout::race(timeout::deadline_after(20), s->step())));
}

}  // namespace
}  // namespace qvn
