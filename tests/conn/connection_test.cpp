/*
 * Runs a BridgeConnection against a FakeBridge and compares what both ends saw. A test adjusts the
 * result of options(), start() creates the connection on the runtime's executor, and the callbacks
 * store statuses, notices and backoff waits in a Reports object shared with the test thread. The
 * test waits on Reports or on the bridge before it compares, because connection work runs
 * elsewhere. Any change to the core or the options has to come before start(), which takes the
 * options by move. The last two tests call the backoff formula and the system sources directly,
 * without a connection.
 */
#include "conn/connection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <regex>

#include "base/blocking_pool.hpp"
#include "conn/device_id.hpp"
#include "conn/runtime.hpp"
#include "core/core.hpp"
#include "support/fake_browser_slot.hpp"
#include "support/fake_bridge.hpp"
#include "support/lateness.hpp"
#include "support/name_service.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeBridge;

constexpr const char* kKey = "sk-test-123";
constexpr SessionTimings kFastSession{std::chrono::milliseconds(5), std::chrono::milliseconds(2000)};

// What a connection reported, for tests on another thread.
class Reports {
 public:
  // The three callbacks go through add(), so their lists share one mutex and one condition
  // variable. A waiter woken by another kind of report checks its own list again and sleeps on.
  void status(const Status& s) { add([&] { statuses_.push_back(s); }); }
  void backoff(std::uint64_t ms) { add([&] { backoffs_.push_back(ms); }); }
  void notice(const Notice& n) { add([&] { notices_.push_back(n); }); }

  // Waits until `count` statuses were reported and gives their kinds.
  std::vector<int> kinds(std::size_t count, std::chrono::milliseconds limit = FakeBridge::kWait) {
    // The wait ends at `count` entries or at the limit, and either way the whole list so far is
    // returned. A late connection therefore shows up as a failed comparison instead of a hang, and
    // an unexpected extra status is seen too.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return statuses_.size() >= count; });
    std::vector<int> out;
    for (const auto& s : statuses_) out.push_back(static_cast<int>(s.kind));
    return out;
  }
  std::vector<Status> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // With count 0 the condition already holds, so backoffs(0, 0ms) is a plain snapshot. Tests use
  // that form to show that no wait was reported.
  std::vector<std::uint64_t> backoffs(std::size_t count, std::chrono::milliseconds limit = FakeBridge::kWait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return backoffs_.size() >= count; });
    return backoffs_;
  }
  std::vector<Notice> notices(std::size_t count, std::chrono::milliseconds limit = FakeBridge::kWait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
    return notices_;
  }

 private:
  // Runs `f` under the lock and notifies after releasing it, so a woken waiter doesn't at once
  // block on the mutex again.
  template <class F>
  void add(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Status> statuses_;
  std::vector<std::uint64_t> backoffs_;
  std::vector<Notice> notices_;
};

// The numbers are the StatusKind values that Reports::kinds() casts to int, so reordering that
// enum breaks these tests. Kinds 0 to 6 are the statuses for refused keys and accounts, which
// EachCloseGivesItsStatusAndItsWait relies on with its `kind <= 6` check.
constexpr int kAuthRevoked = 0, kConnecting = 7, kConnected = 8, kServerError = 9, kReconnecting = 10, kClosed = 11,
              kIdle = 12, kAuthError = 13, kDeviceConflict = 14;

// A pool with one thread that the test holds, so that requests wait until it lets go.
class HeldPool {
 public:
  HeldPool() {
    // The one thread blocks on the promise from the start, so a task queued later can't run before
    // let_go().
    pool.execute([this] { release.get_future().wait(); });
  }
  // Letting go in the destructor body comes before the members are destroyed. Without it a test
  // that stopped at a failed assertion would leave the pool's thread blocked while the pool is
  // torn down.
  ~HeldPool() { let_go(); }
  void let_go() {
    // A second set_value() on a promise throws, so the flag lets a test let go by hand and the
    // destructor do it again without harm.
    if (!released) release.set_value();
    released = true;
  }
  // Waits until the pool's thread has nothing left to do.
  bool wait_idle() const {
    const auto until = std::chrono::steady_clock::now() + test::kLoadLateness;
    while (pool.idle_count() < pool.thread_count() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads the state afresh instead of returning how the loop ended, so a timeout with the thread
    // still busy gives false.
    return pool.idle_count() == pool.thread_count();
  }
  BlockingPool pool{BlockingPool::Options{1, std::chrono::milliseconds(10000)}};

 private:
  std::promise<void> release;
  bool released = false;
};

// Waits until the pool has started work and then been idle for `calm` without a break: the
// requests sent before have ended and their results were handed on, however slow the machine.
bool quiet_for(const BlockingPool& pool, std::chrono::milliseconds calm) {
  const auto until = std::chrono::steady_clock::now() + test::kLoadLateness;
  const auto idle = [&] { return pool.idle_count() == pool.thread_count(); };
  while (idle() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (!idle()) idle_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - idle_since >= calm) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct Extras {
  bool browser = false;
  bool exec = false;  // an execution state, prepared before every handshake
};

// Holds both ends of a connection and the folder it serves. Members are destroyed in reverse
// order, so the bridge goes first and the folder, which the core was created over, goes last.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("notes.txt", "hello");
    auto rt = runtime::host_runtime();
    // A failed assertion here ends SetUp before the runtime is dereferenced, and googletest then
    // skips the test body.
    ASSERT_TRUE(rt) << rt.error();
    runtime = std::move(*rt);
    core = make_core(runtime->blocking_pool());
  }

  // Builds a core over the fixture's folder. The pool is a parameter so that a test can pass
  // held.pool and decide when file work runs. Tests that need another core assign the result to
  // `core` before calling options(), which copies that pointer.
  std::shared_ptr<const BridgeCore> make_core(BlockingPool& pool, Extras extras = Extras(), std::uint64_t fs_ms = 5000) {
    auto made = BridgeCore::create({dir.str(), fs_ms, {}}, pool);
    EXPECT_TRUE(made) << made.error();
    BridgeCore core_made = std::move(*made);
    if (extras.exec) {
      ExecHost host;
      host.home = dir.str();
      host.sandbox = false;
      host.approvals_changed = [this] { ++approvals_changed; };
      // with_exec_host() and with_browser_profile() are called on an rvalue and give back a core,
      // so the result has to be assigned again. Both steps come before the core is wrapped as
      // shared and const.
      core_made = std::move(core_made).with_exec_host(std::move(host));
    }
    if (extras.browser) core_made = std::move(core_made).with_browser_profile(std::make_shared<test::FakeBrowserSlot>());
    return std::make_shared<const BridgeCore>(std::move(core_made));
  }

  // Long waits by default, so that nothing reconnects unless a test scales them down.
  ConnectionOptions options() {
    ConnectionOptions o;
    o.server_url = bridge.http_url();
    o.folder_device_id = "install-1-r-0123456789ab";
    o.label = "host · folder";
    o.host_id = "install-1";
    o.bridge_core = core;
    // This header carries the key that the bridge was constructed with. Tests for a refused or
    // missing key replace the whole provider.
    o.headers = [] { return Expected<std::vector<Header>>(std::vector<Header>{{"Authorization", std::string("Bearer ") + kKey}}); };
    o.connector = connector();
    // Random 0 takes the jitter out and leaves half the step, so the first wait with these options
    // is 40000 / 2 = 20000 ms.
    o.random = [] { return 0.0; };
    // The callbacks copy the shared pointer, not the fixture's member. A test can put a new
    // Reports into `reports`, and an older connection goes on writing to the old object, which
    // stays alive as long as a callback holds it.
    o.on_status = [r = reports](const Status& s) { r->status(s); };
    o.on_notice = [r = reports](const Notice& n) { r->notice(n); };
    o.on_backoff = [r = reports](std::uint64_t ms) { r->backoff(ms); };
    o.base_backoff_ms = 40000;
    o.max_backoff_ms = 50000;
    o.auth_retry_ms = 60000;
    o.connect_timeout_ms = 5000;
    return o;
  }

  static std::shared_ptr<Connector> connector() {
    auto made = NetConnector::create();
    EXPECT_TRUE(made);
    return *made;
  }

  BridgeConnection start(ConnectionOptions o) {
    return BridgeConnection::create(std::move(o), runtime->executor(), kFastSession);
  }

  // Connects and waits for "connected".
  BridgeConnection connected(ConnectionOptions o) {
    auto c = start(std::move(o));
    c.connect();
    // Compares the full list, so it needs a Reports with nothing in it yet. A test that connects a
    // second time through this helper first replaces `reports`.
    EXPECT_EQ(reports->kinds(2), (std::vector<int>{kConnecting, kConnected}));
    return c;
  }

  test::TempDir dir;
  std::unique_ptr<HostRuntime> runtime;
  HeldPool held;  // joined before the runtime goes, since its tasks complete into it
  std::shared_ptr<const BridgeCore> core;
  std::atomic<int> approvals_changed{0};
  FakeBridge bridge{std::string(kKey)};
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

TEST_F(ConnectionTest, HelloCarriesTheFolderAndTheIdsThenReadyReportsConnected) {
  auto c = connected(options());
  ASSERT_TRUE(bridge.wait_hello(0));
  const json hello = *bridge.session(0).hello;
  EXPECT_EQ(hello["type"], "bridge_hello");
  EXPECT_EQ(hello["deviceId"], "install-1-r-0123456789ab");
  EXPECT_EQ(hello["label"], "host · folder");
  EXPECT_EQ(hello["folderName"], dir.path().filename().string());
  EXPECT_EQ(hello["hostId"], "install-1");
  EXPECT_EQ(hello["authClose"], true);
  // Compared with the core's own list instead of a fixed one, so a new capability doesn't break
  // this test.
  EXPECT_EQ(hello["capabilities"], json(core->capabilities()));
  ASSERT_TRUE(hello["instanceId"].is_string());
  // The fixed 4 is the UUID version, and the [89ab] digit holds the variant bits of a random UUID.
  EXPECT_TRUE(std::regex_match(hello["instanceId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(hello["instanceId"], *connection::process_instance_id());

  const auto handshakes = bridge.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].authorization, std::string("Bearer ") + kKey);
  // Index 1 is the connected status, because connected() has already waited for two entries and
  // checked their order.
  const Status status = reports->statuses().at(1);
  EXPECT_EQ(status.text, "연결됨: " + dir.path().filename().string());
  EXPECT_EQ(status.arg, dir.path().filename().string());
}

// An absent and an empty host id both leave the field out of the hello, so the bridge never sees
// an empty string there.
TEST_F(ConnectionTest, HostIdIsSentOnlyWhenGivenAndNotEmpty) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {std::string(), false}, {std::string("h-1"), true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto o = options();
    o.host_id = cases[i].first;
    auto c = start(std::move(o));
    c.connect();
    // The bridge numbers its sessions across connections. Each round opens one, so round `i` is
    // session `i`, and the handle from the round before has already been destroyed.
    ASSERT_TRUE(bridge.wait_hello(i));
    EXPECT_EQ(bridge.session(i).hello->contains("hostId"), cases[i].second) << i;
  }
}

TEST_F(ConnectionTest, RefusedUpgradesReportReconnectingNeverAnAuthError) {
  // A wrong key is refused by the service with 401; so is any upgrade in refuse mode.
  auto wrong_key = options();
  wrong_key.headers = [] { return Expected<std::vector<Header>>(std::vector<Header>{{"Authorization", "Bearer nope"}}); };
  auto c1 = start(std::move(wrong_key));
  c1.connect();
  // The 401 gives the ordinary reconnecting status. The auth statuses come from a close reason on
  // an open session, or from a header provider that fails before an attempt.
  EXPECT_EQ(reports->kinds(2), (std::vector<int>{kConnecting, kReconnecting}));
  EXPECT_EQ(reports->backoffs(1), (std::vector<std::uint64_t>{20000}));  // random 0: half the first step
  EXPECT_EQ(bridge.session_count(), 0u);
  ASSERT_EQ(bridge.handshakes().size(), 1u);
  EXPECT_EQ(bridge.handshakes()[0].authorization, "Bearer nope");
  EXPECT_FALSE(bridge.handshakes()[0].accepted);

  // The mode is set before connect(), so the second attempt meets the 503. Without that connect()
  // the test would have to sit out the 20000 ms wait.
  bridge.set_upgrade(FakeBridge::Upgrade::refuse, 503);
  c1.connect();  // cancels the wait
  EXPECT_EQ(reports->kinds(4), (std::vector<int>{kConnecting, kReconnecting, kConnecting, kReconnecting}));
}

// Both faults are found before any network use, so the one status stands alone: no connecting
// before it and no backoff after it.
TEST_F(ConnectionTest, HeaderProviderFailureAndBadAddressStayIdleWithoutAnAttempt) {
  auto o = options();
  o.headers = [] { return Expected<std::vector<Header>>(unexpected(std::string("API key 가 없습니다"))); };
  auto c1 = start(std::move(o));
  c1.connect();
  ASSERT_EQ(reports->kinds(1), (std::vector<int>{kAuthError}));
  EXPECT_EQ(reports->statuses()[0].text, "API key 가 없습니다");
  EXPECT_EQ(reports->statuses()[0].arg, "API key 가 없습니다");

  auto bad = options();
  bad.server_url = "ftp://127.0.0.1:1";
  auto c2 = start(std::move(bad));
  c2.connect();
  ASSERT_EQ(reports->kinds(2), (std::vector<int>{kAuthError, kServerError}));
  EXPECT_EQ(reports->statuses()[1].text, "서버 주소가 올바르지 않습니다: ftp://127.0.0.1:1");
  EXPECT_EQ(reports->statuses()[1].arg, "ftp://127.0.0.1:1");
  // Nothing signals that an attempt did not happen, so the test gives a wrong one 50 ms to reach
  // the bridge before it looks.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bridge.handshakes().empty());
  EXPECT_TRUE(reports->backoffs(0, 0ms).empty());
}

// Three waits are told apart by their numbers: refused keys and accounts take the auth retry of
// 60000, a device conflict takes the maximum of 50000, and other closes take the jittered backoff
// of 40000 / 2 = 20000.
TEST_F(ConnectionTest, EachCloseGivesItsStatusAndItsWait) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    int kind;
    std::uint64_t wait;  // with random 0, base 40000, max 50000, auth retry 60000
  };
  // The last three rows set the limits of the match. The reason has to be in exactly this case and
  // has to come with code 1008, otherwise the close is an ordinary loss.
  const std::vector<Case> cases = {
      {1008, "api_key_revoked", 0, 60000},        {1008, "api_key_invalid", 1, 60000},
      {1008, "api_key_expired", 2, 60000},        {1008, "api_key_inactive", 3, 60000},
      {1008, "account_disabled", 4, 60000},       {1008, "account_deleted", 5, 60000},
      {1008, "bridge_scope_required", 6, 60000},  {1008, "device_conflict", kDeviceConflict, 50000},
      {1008, "API_KEY_EXPIRED", kReconnecting, 20000}, {1000, "api_key_expired", kReconnecting, 20000},
      {4000, "x", kReconnecting, 20000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    // A new list for each case keeps the connected status at index 1 and the close status at index
    // 2, and backoffs(1) can't return a wait from an earlier case.
    reports = std::make_shared<Reports>();
    auto c = connected(options());
    ASSERT_TRUE(bridge.wait_hello(i));
    bridge.close(k.code, k.reason);
    ASSERT_EQ(reports->kinds(3), (std::vector<int>{kConnecting, kConnected, k.kind})) << k.reason;
    EXPECT_EQ(reports->backoffs(1), (std::vector<std::uint64_t>{k.wait})) << k.reason;
    // These statuses carry no argument, unlike connected, which has the folder name.
    if (k.kind <= 6) {
      EXPECT_EQ(reports->statuses()[2].arg, std::nullopt);
    }
  }
  EXPECT_EQ(reports->statuses()[2].text, "끊김 — 재연결 대기");
}

TEST_F(ConnectionTest, AuthAndConflictClosesLeaveTheBackoffCounterAlone) {
  // random 1 gives the whole step: 20, 40, then the cap 50 after ordinary losses.
  auto o = options();
  o.random = [] { return 1.0; };
  o.base_backoff_ms = 20;
  o.max_backoff_ms = 50;
  o.auth_retry_ms = 30;
  auto c = connected(std::move(o));
  bridge.set_auto_ready(false);  // the counter grows only while no bridge_ready comes
  bridge.drop();
  ASSERT_TRUE(bridge.wait_hello(1));
  bridge.close(1008, "api_key_revoked");
  ASSERT_TRUE(bridge.wait_hello(2));
  bridge.close(1008, "device_conflict");
  ASSERT_TRUE(bridge.wait_hello(3));
  bridge.drop();
  ASSERT_TRUE(bridge.wait_hello(4));
  // Traced: the first drop waits 20 and raises the counter to 1. The revoked key waits its own 30
  // and the conflict the maximum of 50, and neither moves the counter. The last drop therefore
  // waits 20 * 2 = 40; had the two closes counted, it would have been capped at 50.
  EXPECT_EQ(reports->backoffs(4), (std::vector<std::uint64_t>{20, 30, 50, 40}));
  // Connected appears once although five sessions sent a hello. The status follows bridge_ready,
  // which the bridge stopped sending after the first session.
  EXPECT_EQ(reports->kinds(10), (std::vector<int>{kConnecting, kConnected, kReconnecting, kConnecting, kAuthRevoked,
                                                  kConnecting, kDeviceConflict, kConnecting, kReconnecting,
                                                  kConnecting}));
}

TEST_F(ConnectionTest, BackoffGrowsUntilTheCapAndReadyResetsIt) {
  auto o = options();
  o.random = [] { return std::nan(""); };  // counts as 1: the whole step
  o.base_backoff_ms = 10;
  o.max_backoff_ms = 40;
  bridge.set_upgrade(FakeBridge::Upgrade::refuse);
  auto c = start(std::move(o));
  c.connect();
  // Refusals go on while the test runs, so the list can already be longer than five. The
  // comparison takes the first five: 10, 20, then 40 for good, since 80 is past the cap.
  const auto refused = reports->backoffs(5);
  ASSERT_GE(refused.size(), 5u);
  EXPECT_EQ(std::vector<std::uint64_t>(refused.begin(), refused.begin() + 5),
            (std::vector<std::uint64_t>{10, 20, 40, 40, 40}));
  bridge.set_upgrade(FakeBridge::Upgrade::accept);
  ASSERT_TRUE(bridge.wait_hello(0));
  ASSERT_TRUE(bridge.wait_sessions(1));
  // Wait for connected, then lose the session: the first wait is the base again.
  for (int i = 0; i < 200 && reports->statuses().back().kind != StatusKind::connected; ++i) std::this_thread::sleep_for(5ms);
  // Taken just before the drop, this count is also the index of the first wait after it. Without
  // the reset by bridge_ready that wait would still be the cap of 40.
  const std::size_t before = reports->backoffs(0, 0ms).size();
  bridge.drop();
  const auto waits = reports->backoffs(before + 1);
  ASSERT_GT(waits.size(), before);
  EXPECT_EQ(waits[before], 10u);
}

// The bridge receives the upgrade request and leaves it unanswered, so the 50 ms limit is what
// ends the attempt. The next try is 20000 ms away, which is why one handshake is expected.
TEST_F(ConnectionTest, HandshakeTimeoutCountsAsALoss) {
  bridge.set_upgrade(FakeBridge::Upgrade::hang);
  auto o = options();
  o.connect_timeout_ms = 50;
  auto c = start(std::move(o));
  c.connect();
  EXPECT_EQ(reports->kinds(2), (std::vector<int>{kConnecting, kReconnecting}));
  EXPECT_EQ(bridge.handshakes().size(), 1u);
}

TEST_F(ConnectionTest, AHandshakeStuckInTheNameLookupIsALossAtTheConnectLimit) {
  test::NameService names;
  names.stall("stalled.test");
  auto o = options();
  o.server_url = "http://stalled.test:1";
  o.connect_timeout_ms = 300;
  auto c = start(std::move(o));
  const auto started = std::chrono::steady_clock::now();
  c.connect();
  EXPECT_EQ(reports->kinds(2), (std::vector<int>{kConnecting, kReconnecting}));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the limit ended the attempt, not an early failure of the lookup.
  // The upper bound leaves room for a loaded machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + test::kLoadLateness);  // not held by the stalled lookup
}

// When the callback says no, idle takes the place of reconnecting and no wait is reported.
TEST_F(ConnectionTest, ShouldReconnectFalseReportsIdleAndStays) {
  auto o = options();
  o.should_reconnect = [] { return false; };
  // Half of 1 ms rounds up to 1 ms, so a wrong reconnect would show well within the 30 ms sleep
  // below.
  o.base_backoff_ms = 1;
  auto c = connected(std::move(o));
  bridge.drop();
  EXPECT_EQ(reports->kinds(3), (std::vector<int>{kConnecting, kConnected, kIdle}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(bridge.handshakes().size(), 1u);
  EXPECT_TRUE(reports->backoffs(0, 0ms).empty());
}

TEST_F(ConnectionTest, DisconnectWhileConnectedClosesOrderlyThenReportsClosed) {
  // The exec host supplies the approvals_changed hook that this test counts. The default core has
  // none.
  core = make_core(runtime->blocking_pool(), {.exec = true});
  auto o = options();
  o.base_backoff_ms = 1;
  auto c = connected(std::move(o));
  // Read once the connection is up, so changes made while connecting don't enter the comparison.
  const int approvals_before = approvals_changed;
  c.disconnect();
  EXPECT_EQ(reports->kinds(3), (std::vector<int>{kConnecting, kConnected, kClosed}));
  // The closed status can arrive before the bridge has seen the session end. Waiting for the end
  // makes client_closed and the approvals counter final enough to compare.
  ASSERT_TRUE(bridge.wait_ended(0));
  EXPECT_TRUE(bridge.session(0).client_closed);
  EXPECT_EQ(approvals_changed, approvals_before + 1);  // approvals are cleared on disconnect
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(bridge.handshakes().size(), 1u);  // no reconnect
  EXPECT_EQ(reports->statuses().size(), 3u);
}

TEST_F(ConnectionTest, EveryAttemptPreparesTheExecutionStateFirst) {
  // Needs git on the PATH. The folder becomes a repository after SetUp made the first core, and
  // the test then builds its own core with an execution state.
  ASSERT_EQ(std::system(("git init -q " + dir.str()).c_str()), 0);
  core = make_core(runtime->blocking_pool(), {.exec = true});
  // Empty before the first attempt. After connected the paths are there, which shows that
  // preparing them belongs to connecting and not to creating the core.
  EXPECT_FALSE(core->exec()->git_paths());
  auto o = options();
  o.base_backoff_ms = 1;
  auto c = connected(std::move(o));
  ASSERT_TRUE(core->exec()->git_paths());
  EXPECT_EQ(core->exec()->git_paths()->git_dir, (dir / ".git").string());
}

TEST_F(ConnectionTest, DisconnectWhileConnectingReportsClosedAtOnce) {
  bridge.set_upgrade(FakeBridge::Upgrade::hang);
  auto c = start(options());
  c.connect();
  // Makes sure the upgrade request is under way. Without this wait disconnect() could come before
  // the attempt had reached the network.
  ASSERT_TRUE(bridge.wait_handshakes(1));
  c.disconnect();
  EXPECT_EQ(reports->kinds(2), (std::vector<int>{kConnecting, kClosed}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reports->statuses().size(), 2u);
}

// Closed is reported for a session or an attempt that was cut off. Idle and backoff have neither,
// so a disconnect there is silent.
TEST_F(ConnectionTest, DisconnectInBackoffOrIdleReportsNothing) {
  auto o = options();
  o.base_backoff_ms = 400;  // waits 200 ms
  bridge.set_upgrade(FakeBridge::Upgrade::refuse);
  auto c = start(std::move(o));
  c.disconnect();  // idle
  c.connect();
  ASSERT_EQ(reports->kinds(2), (std::vector<int>{kConnecting, kReconnecting}));
  c.disconnect();  // backoff: the wait is dropped
  // Longer than the 200 ms wait, so a timer that survived disconnect() would have made a second
  // handshake by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports->statuses().size(), 2u);
  EXPECT_EQ(bridge.handshakes().size(), 1u);
}

// Calling connect() on a live connection swaps the session. The host sees connecting and connected
// again with no closed between them, while the bridge gets an orderly close for the old session.
TEST_F(ConnectionTest, ConnectWhileConnectedReplacesTheSessionWithoutClosedStatus) {
  auto c = connected(options());
  c.connect();
  EXPECT_EQ(reports->kinds(4), (std::vector<int>{kConnecting, kConnected, kConnecting, kConnected}));
  ASSERT_TRUE(bridge.wait_ended(0));
  EXPECT_TRUE(bridge.session(0).client_closed);  // the old one got a Close frame
  EXPECT_FALSE(bridge.session(1).ended);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reports->statuses().size(), 4u);
}

TEST_F(ConnectionTest, RequestsAreAnsweredWithTheirReqIdAndRefusedWhenRepeatedOrExpired) {
  auto c = connected(options());
  bridge.send_exec({{"reqId", "r-1"}, {"kind", "read"}, {"path", "notes.txt"}});
  auto first = bridge.next_result();
  ASSERT_TRUE(first);
  // The bridge's request ids come back unchanged and with their JSON type, as the number 42
  // further down shows.
  EXPECT_EQ((*first)["reqId"], "r-1");
  EXPECT_EQ((*first)["result"]["ok"], true);
  EXPECT_TRUE((*first)["result"]["durationMs"].is_number_unsigned());

  bridge.send_exec({{"reqId", "r-1"}, {"kind", "read"}, {"path", "notes.txt"}});
  auto repeat = bridge.next_result();
  ASSERT_TRUE(repeat);
  // Compares the whole object, so an extra field would fail. The duration varies between runs and
  // is copied from the answer itself.
  EXPECT_EQ((*repeat)["result"], json({{"durationMs", (*repeat)["result"]["durationMs"]},
                                       {"ok", false},
                                       {"error", "이미 처리한 요청이라 다시 실행하지 않았습니다"},
                                       {"rejected", "duplicate"}}));

  // expiresAt is in milliseconds on the wall clock, the same scale as wall_clock_ms(), and this
  // one lies 120001 ms in the past.
  const double long_ago = static_cast<double>(connection::wall_clock_ms()) - 120001.0;
  bridge.send_exec({{"reqId", 42}, {"kind", "read"}, {"path", "notes.txt"}, {"expiresAt", long_ago}});
  auto expired = bridge.next_result();
  ASSERT_TRUE(expired);
  EXPECT_EQ((*expired)["reqId"], 42);
  EXPECT_EQ((*expired)["result"]["rejected"], "expired");

  bridge.send_exec({{"kind", "list"}, {"path", "."}});  // no reqId: none in the answer
  auto anonymous = bridge.next_result();
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->contains("reqId"));
  EXPECT_EQ((*anonymous)["result"]["ok"], true);
}

// The record of handled ids belongs to the connection and not to its session. A service that sends
// a request again after a reconnect doesn't get it run twice.
TEST_F(ConnectionTest, TheGuardOutlivesASessionSoAReplayedRequestIsRefused) {
  auto o = options();
  o.base_backoff_ms = 1;
  auto c = connected(std::move(o));
  bridge.send_exec({{"reqId", "once"}, {"kind", "read"}, {"path", "notes.txt"}});
  ASSERT_TRUE(bridge.next_result());
  bridge.drop();
  ASSERT_TRUE(bridge.wait_hello(1));
  // Five statuses are connecting, connected, reconnecting, connecting, connected. Waiting for the
  // last one makes sure the second session is ready before the request is repeated.
  ASSERT_EQ(reports->kinds(5).back(), kConnected);
  bridge.send_exec({{"reqId", "once"}, {"kind", "read"}, {"path", "notes.txt"}});
  auto again = bridge.next_result();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"]["rejected"], "duplicate");
}

TEST_F(ConnectionTest, AResultThatFindsNoSessionIsDroppedAndNeverSentOnTheNextOne) {
  core = make_core(held.pool, Extras(), 10000);
  auto o = options();
  // The base is above the maximum of 50000, and the maximum doesn't lower it, so the wait is 60000
  // / 2 = 30000 ms. No session opens by itself while the old result comes in.
  o.base_backoff_ms = 60000;
  auto c = connected(std::move(o));
  // A list always goes through the pool (a cached read would not wait for it).
  bridge.send_exec({{"reqId", "slow"}, {"kind", "list"}});
  // Gives the request time to reach the held pool before the session is dropped. If the drop came
  // first, there might be no result to discard.
  std::this_thread::sleep_for(30ms);
  bridge.drop();
  ASSERT_EQ(reports->kinds(3).back(), kReconnecting);
  held.let_go();               // the request ends while no session is open
  ASSERT_TRUE(held.wait_idle());
  std::this_thread::sleep_for(100ms);  // its result reaches the connection, which has no session
  c.connect();
  ASSERT_TRUE(bridge.wait_hello(1));
  bridge.send_exec({{"reqId", "after"}, {"kind", "read"}, {"path", "notes.txt"}});
  auto next = bridge.next_result();
  ASSERT_TRUE(next);
  // A kept result would come first here with the id "slow". The short wait after it catches one
  // that is sent late.
  EXPECT_EQ((*next)["reqId"], "after");
  EXPECT_FALSE(bridge.next_result(50ms));
}

// A slow request must not hold up the answers behind it, so the service has to match answers by
// reqId and not by position.
TEST_F(ConnectionTest, ResultsFollowTheOrderInWhichRequestsFinish) {
  core = make_core(held.pool, Extras(), 10000);
  auto c = connected(options());
  bridge.send_exec({{"reqId", "waits"}, {"kind", "list"}});  // held by the pool
  bridge.send_exec({{"reqId", "bad"}, {"kind", "nonsense"}});  // refused by dispatch without the pool
  auto first = bridge.next_result();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["reqId"], "bad");
  held.let_go();
  auto second = bridge.next_result();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["reqId"], "waits");
}

TEST_F(ConnectionTest, AResultTooLargeForTheOutboxBecomesAFailureAndTheSessionStays) {
  // Each answer is about 10.7 MiB of base64. While the service reads nothing, one answer is being
  // written and the next waits in the outbox; a third would take the outbox past 16 MiB.
  dir.write("big.bin", std::string(8 * 1024 * 1024, 'a'));
  auto c = connected(options());
  ASSERT_TRUE(bridge.wait_hello(0));
  // Reading stops before the requests go out, so that the answers pile up on the sending side
  // instead of draining as they are made.
  bridge.pause_reading();
  const std::vector<std::string> ids = {"b1", "b2", "b3", "b4"};
  for (const auto& id : ids) bridge.send_exec({{"reqId", id}, {"kind", "read"}, {"path", "big.bin"}});
  ASSERT_TRUE(quiet_for(runtime->blocking_pool(), 300ms));  // the four reads have ended
  // Reading resumes after the pool has been calm, because an answer made while the outbox drains
  // could fit and change the count.
  bridge.resume_reading();
  int failures = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = bridge.next_result(20s);
    ASSERT_TRUE(r) << i;
    // The `rejected` field of duplicates isn't checked here; a result that is too large is told by
    // ok being false and by the start of its error text.
    const json& result = (*r)["result"];
    if (result["ok"] == false) {
      ++failures;
      EXPECT_TRUE(result["error"].get<std::string>().starts_with("결과가 너무 커서 보내지 못했습니다 (")) << result;
    }
  }
  // The first answer always fits; answers that arrive together are queued before any is written.
  EXPECT_GE(failures, 1);
  // Two waiting answers would be about 21.3 MiB, past the 16 MiB limit. If all four are queued
  // before a write starts, one fits and three fail. The range allows for different timing, but
  // each request still gets an answer.
  EXPECT_LE(failures, 3);
  EXPECT_EQ(reports->statuses().size(), 2u);  // still connected
  EXPECT_FALSE(bridge.session(0).ended);
}

// The request frame is about 20 MB, past the WebSocket library's default limit of 16 MiB.
TEST_F(ConnectionTest, ATwentyMegabyteWriteIsAnswered) {
  std::string base64;
  // Four characters of base64 stand for three bytes, so 5,000,000 rounds give 20,000,000
  // characters in the request and a file of 15,000,000 bytes, the size checked below.
  for (int i = 0; i < 5'000'000; ++i) base64 += "cXFx";  // "qqq"
  auto c = connected(options());
  ASSERT_TRUE(bridge.wait_hello(0));
  bridge.send_exec({{"reqId", "big"}, {"kind", "write"}, {"path", "big.txt"}, {"contentB64", std::move(base64)}});
  auto r = bridge.next_result(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reqId"], "big");
  EXPECT_EQ((*r)["result"]["ok"], true) << (*r)["result"];
  EXPECT_EQ(std::filesystem::file_size(dir / "big.txt"), 15'000'000u);
  EXPECT_EQ(reports->statuses().size(), 2u);  // still connected
}

// One past the limit: the request is answered with the size error (its id read from the
// frame's head), then the session closes with 1009, which the service sees, and the folder
// reconnects as after any loss.
TEST_F(ConnectionTest, ARequestOver64MebibytesIsAnsweredWithTheSizeErrorAndClosedWith1009) {
  // The content alone is past 64 MiB, so the frame is too large whatever the other fields add. Its
  // length is a multiple of four, so the base64 is well formed and size is the reason for the
  // refusal.
  std::string base64(65 * 1024 * 1024, 'Q');
  auto c = connected(options());
  ASSERT_TRUE(bridge.wait_hello(0));
  bridge.send_exec({{"reqId", "huge"}, {"kind", "write"}, {"path", "huge.txt"}, {"contentB64", std::move(base64)}});
  auto r = bridge.next_result(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reqId"], "huge");
  EXPECT_EQ((*r)["result"]["ok"], false);
  // Builds the expected text from the same limit the session uses, so changing the limit doesn't
  // need a new string here.
  EXPECT_EQ((*r)["result"]["error"], connection::oversized_request_text(Session::kMessageLimit));
  ASSERT_TRUE(bridge.wait_ended(0, 30s));
  EXPECT_EQ(bridge.session(0).close_code, 1009);
  EXPECT_EQ(reports->kinds(3, 30s), (std::vector<int>{kConnecting, kConnected, kReconnecting}));
  // The refusal comes before the write is carried out, so not even a partial file is left.
  EXPECT_FALSE(std::filesystem::exists(dir / "huge.txt"));
}

TEST_F(ConnectionTest, BrowserControlGoesOutOnlyWithABrowserAtReadyAndWhenConnected) {
  {
    auto c = connected(options());  // no browser: nothing at ready
    c.notify_browser_control(true);  // connected: sent
    // This request is a marker. Its answer follows the event on the same session, so once it has
    // arrived the bridge has also recorded the event.
    bridge.send_exec({{"reqId", "sync"}, {"kind", "list"}, {"path", "."}});
    ASSERT_TRUE(bridge.next_result());
    // Exactly one event proves both halves: notify_browser_control() sent one, and bridge_ready
    // sent none for a core without a browser.
    EXPECT_EQ(bridge.frames_of("bridge_event"),
              (std::vector<json>{{{"type", "bridge_event"}, {"kind", "browser_control"}, {"user", true}}}));
  }
  core = make_core(runtime->blocking_pool(), {.browser = true});
  // connected() expects the list to start empty, and the block above already filled the old one.
  reports = std::make_shared<Reports>();
  auto c = connected(options());
  bridge.send_exec({{"reqId", "sync2"}, {"kind", "list"}, {"path", "."}});
  ASSERT_TRUE(bridge.next_result());
  const auto events = bridge.frames_of("bridge_event");
  // The bridge keeps frames across sessions. The first event is from the block above and the
  // second was sent at ready by the core with a browser, with `user` false.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["user"], false);
  const json caps = bridge.session(1).hello->at("capabilities");
  EXPECT_NE(std::find(caps.begin(), caps.end(), "browser"), caps.end());
}

// The good and bad frames are mixed on one session. A short task id and text that isn't JSON are
// skipped without a status, and an error without a message is still reported, with an empty
// argument.
TEST_F(ConnectionTest, NoticesAndServerErrorsReachTheHost) {
  auto c = connected(options());
  bridge.send({{"type", "bridge_notice"}, {"notice", "approval_pending"}, {"taskId", "task-0001"}, {"toolName", " exec\n"}});
  bridge.send({{"type", "bridge_notice"}, {"notice", "approval_pending"}, {"taskId", "short"}, {"toolName", "x"}});
  bridge.send({{"type", "error"}, {"message", "quota"}});
  bridge.send({{"type", "error"}});
  bridge.send_text("not json");
  bridge.send({{"type", "bridge_notice"}, {"notice", "approval_pending"}, {"taskId", "task-0002"}, {"toolName", "write"}});
  // The second valid notice is the last frame sent, so its arrival means the frames before it have
  // been handled. It also shows that the bad ones did not end the session.
  const auto notices = reports->notices(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].task_id, "task-0001");
  EXPECT_EQ(notices[0].tool_name, "exec");
  EXPECT_EQ(notices[0].kind, "approval_pending");
  EXPECT_EQ(notices[1].task_id, "task-0002");
  ASSERT_EQ(reports->kinds(4), (std::vector<int>{kConnecting, kConnected, kServerError, kServerError}));
  EXPECT_EQ(reports->statuses()[2].text, "서버 오류: quota");
  EXPECT_EQ(reports->statuses()[2].arg, "quota");
  EXPECT_EQ(reports->statuses()[3].text, "서버 오류: ");
  EXPECT_EQ(reports->statuses()[3].arg, "");
}

// Destroying the handle is harsher than disconnect(): the bridge sees the session end without a
// Close frame, and the host gets no closed status.
TEST_F(ConnectionTest, DroppingTheHandleEndsTheSessionWithoutCloseFrameOrStatus) {
  {
    auto c = connected(options());
    ASSERT_TRUE(bridge.wait_hello(0));
  }
  ASSERT_TRUE(bridge.wait_ended(0));
  EXPECT_FALSE(bridge.session(0).client_closed);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reports->statuses().size(), 2u);
}

// The step is base * 2^attempt, held to the larger of base and max, and the delay is half the step
// plus random times the other half. For attempt 3, base 10000 and random 0.999 the step of 80000
// is capped at 60000, and 30000 + 29970 = 59970.
TEST(BackoffDelay, HalfTheCappedStepPlusJitterRoundedHalfUp) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t base, max;
    double random;
    std::uint64_t expected;
  };
  const double nan = std::nan("");
  // The edge rows: random -3 counts as 0, while 7 and NaN count as 1. Base 3 with random 0 gives
  // 1.5, rounded up to 2. With the largest attempt and base 1 the result is 2^30, so the exponent
  // stops at 30 and the shift can't overflow.
  const std::vector<Case> cases = {
      {0, 10000, 60000, 0.0, 5000},   {0, 10000, 60000, 1.0, 10000},  {0, 10000, 60000, nan, 10000},
      {1, 10000, 60000, 0.5, 15000},  {2, 10000, 60000, 0.0, 20000},  {3, 10000, 60000, 0.0, 30000},
      {3, 10000, 60000, 0.999, 59970}, {100, 10000, 60000, 1.0, 60000}, {0, 10000, 60000, -3.0, 5000},
      {0, 10000, 60000, 7.0, 10000},  {0, 3, 60000, 0.0, 2},          {0, 5, 60000, 0.1, 3},
      {4, 10000, 1000, 0.0, 5000},  // a cap below the base never lowers the base
      {std::numeric_limits<std::uint32_t>::max(), 1, std::numeric_limits<std::uint64_t>::max(), 1.0, 1073741824},
      {0, 0, 0, 1.0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connection::backoff_delay(c.attempt, c.base, c.max, c.random), c.expected)
        << c.attempt << " " << c.base << " " << c.max << " " << c.random;
}

// random must stay below 1 and the clock must give milliseconds since the Unix epoch. The
// reference time is taken first, so the result can't be smaller unless the system clock is set
// back, and 1000 ms of slack covers a slow run.
TEST(SystemSources, RandomStaysInItsRangeAndTheClockCountsFromTheEpoch) {
  for (int i = 0; i < 200; ++i) {
    const double r = connection::system_random();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = connection::wall_clock_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 1000);
  EXPECT_EQ(connection::process_instance_id(), connection::process_instance_id());
}

}  // namespace
}  // namespace qvn
