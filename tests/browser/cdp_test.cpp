#include "browser/cdp.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/io_runner.hpp"
#include "support/run_async.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using Value = nlohmann::json;
using namespace std::chrono_literals;

// ---- texts and routing without a connection -----------------------------------------------------

TEST(CdpText, FrameTextHasSortedKeysAndSessionOnlyWhenGiven) {
  EXPECT_EQ(cdp::frame_text(1, "Page.navigate", Value{{"url", "about:blank"}}, std::nullopt),
            R"({"id":1,"method":"Page.navigate","params":{"url":"about:blank"}})");
  EXPECT_EQ(cdp::frame_text(2, "Runtime.enable", Value::object(), std::string()),
            R"({"id":2,"method":"Runtime.enable","params":{}})");
  EXPECT_EQ(cdp::frame_text(3, "X", Value{{"b", 1}, {"a", nullptr}}, std::string("S1")),
            R"({"id":3,"method":"X","params":{"a":null,"b":1},"sessionId":"S1"})");
}

TEST(CdpText, ParseLenientRepairsLoneSurrogateEscapes) {
  const struct {
    const char* text;
    const char* value;  // the parsed value's dump, or nullptr when it still fails
  } cases[] = {
      {R"({"v":"a\ud800b"})", "{\"v\":\"a\xEF\xBF\xBD" "b\"}"},
      {R"({"v":"\udc00\ud83d\ude00\ud83d"})", "{\"v\":\"\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD\"}"},
      {R"({"v":"\\ud800"})", R"({"v":"\\ud800"})"},  // an escaped backslash, not an escape
      {R"({"v":"\uD83D\uDE00"})", "{\"v\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"v":"\uDBFF"})", "{\"v\":\"\xEF\xBF\xBD\"}"},
      {R"({"v":1.0})", R"({"v":1.0})"},
      {R"({"v":"\ud800)", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = cdp::parse_lenient(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->dump(), c.value) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty());
      }
    }
  }
}

// The outcome a pending command gets for one received text, or nothing when it stays pending.
std::optional<CdpOutcome> outcome_of(const std::string& text, std::uint64_t id = 7) {
  cdp::Shared shared;
  Channel<CdpEvent> events;
  auto [tx, rx] = OneShot<CdpOutcome>::make(unexpected(std::string("dropped")));
  shared.pending.emplace(id, std::move(tx));
  cdp::dispatch(shared, events, text);
  if (shared.pending.contains(id)) return std::nullopt;
  EXPECT_EQ(events.size(), 0u) << text;  // a reply is never an event
  return test::run_async(rx.receive());
}

TEST(CdpDispatch, ReplyOutcomes) {
  const struct {
    const char* text;
    const char* result;  // the result's dump, or nullptr for an error
    const char* error;
  } cases[] = {
      {R"({"id":7,"result":{"a":1}})", R"({"a":1})", nullptr},
      {R"({"id":7})", "{}", nullptr},
      {R"({"id":7,"result":null})", "{}", nullptr},
      {R"({"id":7,"result":5})", "5", nullptr},
      {R"({"id":7.0,"result":{"whole":true}})", R"({"whole":true})", nullptr},
      {R"({"id":7e0,"result":{}})", "{}", nullptr},
      {R"({"id":7,"error":null,"result":{"ok":1}})", R"({"ok":1})", nullptr},
      {R"({"id":7,"error":false})", "{}", nullptr},
      {R"({"id":7,"error":0})", "{}", nullptr},
      {R"({"id":7,"error":""})", "{}", nullptr},
      {R"({"id":7,"error":{}})", nullptr, "CDP 오류"},
      {R"({"id":7,"error":{"message":null}})", nullptr, "CDP 오류"},
      {R"({"id":7,"error":{"code":-32000,"message":"Not allowed"},"result":{}})", nullptr, "Not allowed"},
      {R"({"id":7,"error":{"message":5}})", nullptr, "5"},
      {R"({"id":7,"error":{"message":[1,null,"a"]}})", nullptr, "1,,a"},
      {R"({"id":7,"error":{"message":{"x":1}}})", nullptr, "[object Object]"},
      {R"({"id":7,"error":"text"})", nullptr, "CDP 오류"},
      {R"({"id":7,"error":[]})", nullptr, "CDP 오류"},
      {R"({"id":7,"error":1})", nullptr, "CDP 오류"},
      {R"({"id":7,"result":{"s":"\udead"}})", "{\"s\":\"\xEF\xBF\xBD\"}", nullptr},
  };
  for (const auto& c : cases) {
    const auto outcome = outcome_of(c.text);
    ASSERT_TRUE(outcome) << c.text;
    if (c.result) {
      ASSERT_TRUE(*outcome) << c.text << " gave " << outcome->error();
      EXPECT_EQ((*outcome)->dump(), c.result) << c.text;
    } else {
      ASSERT_FALSE(*outcome) << c.text;
      EXPECT_EQ(outcome->error(), c.error) << c.text;
    }
  }
}

TEST(CdpDispatch, MessagesThatAnswerNothing) {
  for (const char* text : {R"({"id":8,"result":{}})", R"({"id":7.5,"result":{}})", R"({"id":-7,"result":{}})",
                           R"({"id":1.8446744073709552e19,"result":{}})", R"({"id":"7","result":{}})",
                           R"({"id":null,"result":{}})", R"([7])", "garbage", R"({"result":{}})"}) {
    EXPECT_FALSE(outcome_of(text)) << text;
  }
  // The largest id below 2^64 is still an id.
  EXPECT_TRUE(outcome_of(R"({"id":18446744073709551615,"result":{}})", 18446744073709551615u));
}

TEST(CdpDispatch, EventsServeMatchingWaitersAndAlwaysReachTheQueue) {
  cdp::Shared shared;
  Channel<CdpEvent> events;
  std::vector<OneShot<CdpWaitOutcome>::Receiver> receivers;
  const auto add_waiter = [&](std::string method, CdpPredicate accepts) {
    auto [tx, rx] = OneShot<CdpWaitOutcome>::make(unexpected(CdpWaitError{false, "dropped"}));
    shared.waiters.push_back({shared.next_waiter++, std::move(method), std::move(accepts), std::move(tx)});
    receivers.push_back(std::move(rx));
  };
  const auto any = [](const Value&, const std::optional<std::string>&) { return true; };
  add_waiter("Page.loadEventFired", [](const Value&, const std::optional<std::string>& s) { return s == "S2"; });
  add_waiter("Page.loadEventFired", any);
  add_waiter("Other", any);
  add_waiter("Page.loadEventFired", any);

  cdp::dispatch(shared, events, R"({"method":"Page.loadEventFired","params":{"timestamp":1},"sessionId":"S1"})");
  // Both unconditional waiters of the method were served; the session-bound one and the other
  // method's remain, in order.
  ASSERT_EQ(shared.waiters.size(), 2u);
  EXPECT_EQ(shared.waiters.front().method, "Page.loadEventFired");
  EXPECT_EQ(shared.waiters.back().method, "Other");
  EXPECT_EQ(test::run_async(receivers[1].receive())->dump(), R"({"timestamp":1})");
  EXPECT_EQ(test::run_async(receivers[3].receive())->dump(), R"({"timestamp":1})");

  cdp::dispatch(shared, events, R"({"method":"Page.loadEventFired","params":null,"sessionId":"S2"})");
  EXPECT_EQ(test::run_async(receivers[0].receive())->dump(), "{}");
  cdp::dispatch(shared, events, R"({"method":"Other","sessionId":5})");
  EXPECT_EQ(test::run_async(receivers[2].receive())->dump(), "{}");
  cdp::dispatch(shared, events, R"({"method":7})");  // neither reply nor event

  ASSERT_EQ(events.size(), 3u);
  const auto first = events.try_receive();
  EXPECT_EQ(first->session_id, "S1");
  EXPECT_EQ(first->params.dump(), R"({"timestamp":1})");
  EXPECT_EQ(events.try_receive()->session_id, "S2");
  const auto third = events.try_receive();
  EXPECT_EQ(third->method, "Other");
  EXPECT_EQ(third->session_id, std::nullopt);  // not a string
}

// A session that detaches ends the commands still waiting in it (its page closed under them),
// and only those.
TEST(CdpDispatch, ADetachedSessionEndsItsWaitingCommands) {
  cdp::Shared shared;
  Channel<CdpEvent> events;
  auto [in_popup, popup_rx] = OneShot<CdpOutcome>::make(unexpected(std::string("dropped")));
  auto [in_tab, tab_rx] = OneShot<CdpOutcome>::make(unexpected(std::string("dropped")));
  shared.pending.emplace(1, std::move(in_popup));
  shared.pending_sessions.emplace(1, "POPUP");
  shared.pending.emplace(2, std::move(in_tab));
  shared.pending_sessions.emplace(2, "TAB");
  cdp::dispatch(shared, events, R"({"method":"Target.detachedFromTarget","params":{"sessionId":"POPUP","targetId":"P"}})");
  EXPECT_EQ(test::run_async(popup_rx.receive()).error(), "Session with given id not found.");
  EXPECT_FALSE(shared.pending.contains(1));
  EXPECT_TRUE(shared.pending.contains(2));
  EXPECT_EQ(shared.pending_sessions.size(), 1u);
  EXPECT_EQ(events.size(), 1u);  // the event itself still reaches the queue
}

TEST(CdpDispatch, FailAllEndsCommandsAndWaitsWithItsText) {
  cdp::Shared shared;
  auto [tx, rx] = OneShot<CdpOutcome>::make(unexpected(std::string("dropped")));
  shared.pending.emplace(1, std::move(tx));
  auto [wtx, wrx] = OneShot<CdpWaitOutcome>::make(unexpected(CdpWaitError{false, "dropped"}));
  shared.waiters.push_back({0, "Page.loadEventFired", nullptr, std::move(wtx)});
  cdp::fail_all(shared, "브라우저 연결이 끊어졌습니다");
  EXPECT_TRUE(shared.closed);
  EXPECT_TRUE(shared.pending.empty());
  EXPECT_TRUE(shared.waiters.empty());
  EXPECT_EQ(test::run_async(rx.receive()).error(), "브라우저 연결이 끊어졌습니다");
  EXPECT_EQ(test::run_async(wrx.receive()).error(), (CdpWaitError{false, "브라우저 연결이 끊어졌습니다"}));
}

// ---- a scripted browser -------------------------------------------------------------------------

// A node script on the far end of the two pipes, as a browser started with
// --remote-debugging-pipe holds them: it reads NUL-ended commands on its descriptor 3 and writes
// on its descriptor 4. For each command it writes the texts scripted for the command's method, in
// order, with "$ID" replaced by the command's id; "!wait MS" pauses, "!close" closes its writing
// end, "!raw TEXT" writes the text's bytes (U+0000-U+00FF as single bytes), "!big N" answers with a
// string of N bytes, "!bigevent N" sends an event with such a string. It reports "open",
// "recv TEXT" and "close" (this side's writing end closed).
constexpr const char* kPeerScript = R"(
const fs = require('fs');
const plan = JSON.parse(process.argv[1]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = fs.createWriteStream(null, { fd: 4 });
const write = (bytes) => new Promise((r) => out.write(bytes, r));
const end = (text) => write(Buffer.concat([Buffer.from(text, 'latin1'), Buffer.from([0])]));
let pending = Buffer.alloc(0);
let chain = Promise.resolve();
console.log('open');
fs.createReadStream(null, { fd: 3 }).on('data', (data) => {
  pending = Buffer.concat([pending, data]);
  for (let at = pending.indexOf(0); at >= 0; at = pending.indexOf(0)) {
    const text = pending.subarray(0, at).toString();
    pending = pending.subarray(at + 1);
    console.log('recv ' + text);
    const cmd = JSON.parse(text);
    const steps = (plan.replies || {})[cmd.method] || [];
    chain = chain.then(async () => {
      for (const step of steps) {
        const filled = step.replaceAll('$ID', String(cmd.id));
        if (step.startsWith('!wait ')) await sleep(Number(step.slice(6)));
        else if (step === '!close') out.end();
        else if (step.startsWith('!raw ')) await end(filled.slice(5));
        else if (step.startsWith('!big ')) await end(JSON.stringify({ id: cmd.id, result: { s: 'x'.repeat(Number(step.slice(5))) } }));
        else if (step.startsWith('!bigevent ')) await end(JSON.stringify({ method: 'Big.event', params: { s: 'x'.repeat(Number(step.slice(10))) } }));
        else await write(Buffer.from(filled + '\0'));
      }
    });
  }
}).on('end', () => console.log('close'));
)";

class ScriptedBrowser {
 public:
  explicit ScriptedBrowser(const Value& replies) {
    auto pipes = cdp::make_pipes();
    if (!pipes) throw std::runtime_error("pipe2 failed");
    peer_.emplace(std::vector<std::string>{"node", "-e", kPeerScript, Value{{"replies", replies}}.dump()},
                  std::vector<std::string>{}, false,
                  std::vector<int>{pipes->browser_reads.get(), pipes->browser_writes.get()});
    pipe_ = std::move(pipes->ours);
    if (!next("open")) throw std::runtime_error("the scripted browser did not start");
  }
  CdpPipe take_pipe() { return std::move(pipe_); }
  // The next report of this kind (its text after the kind), skipping other kinds. Every report
  // waited for comes sooner or later; node takes many seconds to start on a busy machine.
  std::optional<std::string> next(const std::string& kind) {
    while (auto line = peer_->read_line(60s)) {
      if (line->starts_with(kind + " ")) return line->substr(kind.size() + 1);
      if (*line == kind) return "";
    }
    return std::nullopt;
  }

 private:
  std::optional<test::ChildProcess> peer_;
  CdpPipe pipe_;
};

CdpClient::Connected open_on(test::IoRunner& io, ScriptedBrowser& peer,
                             std::uint64_t max_message = kCdpMaxMessageBytes) {
  auto connected = CdpClient::open(peer.take_pipe(), io.executor(), max_message);
  if (!connected) throw std::runtime_error("open failed: " + connected.error());
  return std::move(*connected);
}

TEST(CdpClientScripted, NulFramingAndCommandIds) {
  ScriptedBrowser peer({{"A", {R"({"id":$ID,"result":{"a":1}})"}}, {"B", {R"({"id":$ID.0,"result":{"b":2}})"}}});
  test::IoRunner io;
  auto c = open_on(io, peer);
  EXPECT_TRUE(c.client->is_open());

  EXPECT_EQ(io.run(c.client->send("A", Value::object()))->dump(), R"({"a":1})");
  EXPECT_EQ(*peer.next("recv"), R"({"id":1,"method":"A","params":{}})");
  c.client->send_detached("Detached", Value{{"x", 1}}, std::string("S9"));
  EXPECT_EQ(*peer.next("recv"), R"({"id":2,"method":"Detached","params":{"x":1},"sessionId":"S9"})");
  // A reply whose id is written as a whole float still matches.
  EXPECT_EQ(io.run(c.client->send("B", Value::object(), std::string()))->dump(), R"({"b":2})");
  EXPECT_EQ(*peer.next("recv"), R"({"id":3,"method":"B","params":{}})");
}

TEST(CdpClientScripted, BadRepliesAreDroppedWithoutHarm) {
  ScriptedBrowser peer({{"Noise",
                         {"not json", R"({"id":$ID.5,"result":{"n":1}})", R"({"id":-$ID,"result":{"n":2}})",
                          R"({"id":"$ID","result":{"n":3}})", R"({"id":987654,"result":{"n":4}})", R"({"x":1})", "",
                          R"(!raw {"id":$ID,"result":{"s":"a)" "\xC3\xBF" R"(b"}})"}},
                        {"Late", {"!wait 400", R"({"id":$ID,"result":{}})"}},
                        {"Big", {"!big 17000000"}}});
  test::IoRunner io;
  auto c = open_on(io, peer);
  // Only the raw reply (its byte 0xFF not UTF-8, so replaced) answers the command.
  const auto noise = io.run(c.client->send("Noise", Value::object()));
  ASSERT_TRUE(noise) << noise.error();
  EXPECT_EQ((*noise)["s"], "a\xEF\xBF\xBD" "b");

  // A reply after the time limit is ignored; the next command works.
  const auto late = io.run(c.client->send_with_timeout("Late", Value::object(), std::nullopt, 100));
  EXPECT_EQ(late.error(), "브라우저 응답 시간 초과 (Late)");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c.client->is_open());
  // A message read in many pieces is put together.
  const auto big = io.run(c.client->send("Big", Value::object()));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["s"].get_ref<const std::string&>().size(), 17000000u);
}

// A message over the limit fails the one command it answers, or is dropped as an event; the
// connection and every other command go on.
TEST(CdpClientScripted, OversizedMessagesFailOnlyWhatTheyAnswer) {
  ScriptedBrowser peer({{"Huge", {"!big 3000000"}},
                        {"Noisy", {"!bigevent 3000000", R"({"method":"Small.event","params":{"n":1}})",
                                   R"({"id":$ID,"result":{"ok":true}})"}},
                        {"Slow", {"!wait 300", R"({"id":$ID,"result":{"slow":true}})"}},
                        {"Fit", {"!big 900000"}}});
  test::IoRunner io;
  auto c = open_on(io, peer, 1000000);
  auto slow = io.spawn(c.client->send("Slow", Value::object()));
  EXPECT_EQ(io.run(c.client->send("Huge", Value::object())).error(), kCdpTooLarge);
  EXPECT_EQ((*io.run(c.client->send("Noisy", Value::object())))["ok"], true);
  EXPECT_EQ(io.run(c.events.receive())->method, "Small.event");  // the big event never arrived
  EXPECT_EQ((*slow.get())["slow"], true);
  EXPECT_EQ((*io.run(c.client->send("Fit", Value::object())))["s"].get_ref<const std::string&>().size(), 900000u);
  EXPECT_TRUE(c.client->is_open());
}

TEST(CdpText, LeadingIdOfACutMessage) {
  const struct {
    const char* prefix;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"id":12,"result":{"s":"xxx)", 12},
      {R"({"id":0,)", 0},
      {R"({"id":12)", std::nullopt},  // cut inside the number
      {R"({"method":"X","params":{"id":3,)", std::nullopt},
      {R"({ "id":3,)", std::nullopt},
      {R"({"id":-3,)", std::nullopt},
      {R"({"id":99999999999999999999,)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cdp::leading_id(c.prefix), c.id) << c.prefix;
}

TEST(CdpClientScripted, WaitsGetEventsRegisteredBeforeTheCommand) {
  ScriptedBrowser peer(Value{{"Navigate",
                         {R"({"method":"Page.loadEventFired","params":{"t":1},"sessionId":"S1"})",
                          R"({"method":"Page.loadEventFired","params":{"t":2},"sessionId":"S2"})",
                          R"({"id":$ID,"result":{}})"}}});
  test::IoRunner io;
  auto c = open_on(io, peer);
  auto on_s2 = c.client->wait_for(
      "Page.loadEventFired", [](const Value&, const std::optional<std::string>& s) { return s == "S2"; }, 5000);
  auto never = c.client->wait_for("Page.frameNavigated", [](const Value&, const auto&) { return true; }, 100);
  ASSERT_TRUE(io.run(c.client->send("Navigate", Value::object())));
  EXPECT_EQ(io.run(on_s2.result())->dump(), R"({"t":2})");
  EXPECT_EQ(io.run(never.result()).error(), (CdpWaitError{true, "timeout"}));
  // Both events also reached the event queue, in order.
  EXPECT_EQ(io.run(c.events.receive())->params.dump(), R"({"t":1})");
  EXPECT_EQ(io.run(c.events.receive())->session_id, "S2");
}

TEST(CdpClientScripted, CloseFailsWaitingCommandsAndWaitsAtOnce) {
  ScriptedBrowser peer(Value::object());
  test::IoRunner io;
  auto c = open_on(io, peer);
  auto wait = c.client->wait_for("Page.loadEventFired", [](const Value&, const auto&) { return true; }, 30000);
  auto pending = io.spawn(c.client->send("Never", Value::object()));
  ASSERT_TRUE(peer.next("recv"));  // the command is out and waiting
  const auto start = std::chrono::steady_clock::now();
  c.client->close();
  c.client->close();  // a second call does nothing
  EXPECT_EQ(pending.get().error(), "브라우저 연결을 닫았습니다");
  EXPECT_EQ(io.run(wait.result()).error(), (CdpWaitError{false, "브라우저 연결을 닫았습니다"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(c.client->is_open());
  EXPECT_TRUE(peer.next("close"));  // the pipe to the browser is closed
  EXPECT_EQ(io.run(c.client->send("After", Value::object())).error(), "브라우저 연결이 닫혀 있습니다");
  c.client->send_detached("After", Value::object());
  EXPECT_EQ(io.run(c.client->wait_for("X", nullptr, 1000).result()).error(),
            (CdpWaitError{false, "브라우저 연결이 닫혀 있습니다"}));
}

TEST(CdpClientScripted, DroppingTheClientEndsItsEventQueueAtOnce) {
  // The io thread is held busy, so the pipes' close cannot have run yet: a receiver waiting on
  // the queue must still be let go, or an executor stopped now would strand it for good.
  ScriptedBrowser peer(Value::object());
  test::IoRunner io(1);
  auto c = open_on(io, peer);
  auto waiting = io.spawn(c.events.receive());
  std::promise<void> release;
  asio::post(io.executor(), [gate = release.get_future().share()] { gate.wait(); });
  c.client.reset();
  EXPECT_TRUE(c.events.closed());
  release.set_value();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(peer.next("close"));  // the pipes closed under the peer
}

TEST(CdpClientScripted, PeerEndingTheStreamFailsEverythingWaiting) {
  ScriptedBrowser peer(Value{{"Drop", {"!wait 50", "!close"}}});
  test::IoRunner io;
  auto c = open_on(io, peer);
  auto wait = c.client->wait_for("Page.loadEventFired", [](const Value&, const auto&) { return true; }, 30000);
  auto other = io.spawn(c.client->send("Other", Value::object()));
  EXPECT_EQ(io.run(c.client->send("Drop", Value::object())).error(), "브라우저 연결이 끊어졌습니다");
  EXPECT_EQ(other.get().error(), "브라우저 연결이 끊어졌습니다");
  EXPECT_EQ(io.run(wait.result()).error(), (CdpWaitError{false, "브라우저 연결이 끊어졌습니다"}));
  EXPECT_FALSE(c.client->is_open());
  // The event queue ends once the connection has.
  EXPECT_EQ(io.run(c.events.receive()), std::nullopt);
}

TEST(CdpClientScripted, CancelledCallersLeaveNothingBehind) {
  ScriptedBrowser peer({{"Slow", {"!wait 300", R"({"id":$ID,"result":{"late":true}})"}},
                        {"A", {R"({"id":$ID,"result":{"a":1}})"}}});
  test::IoRunner io;
  auto c = open_on(io, peer);
  asio::cancellation_signal cancel;
  std::promise<std::string> done;
  const auto slow = [](std::shared_ptr<CdpClient> client) -> asio::awaitable<void> {
    std::exception_ptr error;
    try {
      co_await client->send("Slow", Value::object());
    } catch (...) {
      error = std::current_exception();
    }
    // The spawn's last step must not find the cancellation still set: it would throw where
    // nothing catches.
    co_await asio::this_coro::reset_cancellation_state();
    if (error) std::rethrow_exception(error);
  };
  asio::co_spawn(io.executor(), slow(c.client),
                 asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr e) {
                   done.set_value(e ? "cancelled" : "ended");
                 }));
  ASSERT_TRUE(peer.next("recv"));
  asio::post(io.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "cancelled");
  // The late reply finds nothing and the client goes on.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(io.run(c.client->send("A", Value::object()))->dump(), R"({"a":1})");
  { auto dropped = c.client->wait_for("E", nullptr, 1000); }  // withdrawn when dropped
  EXPECT_TRUE(c.client->is_open());
}

}  // namespace
}  // namespace qvn
