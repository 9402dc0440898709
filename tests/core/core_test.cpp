#include "core/core.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "core/fs/cached_read.hpp"
#include "core/fs/fs_kinds.hpp"
#include "core/fs/read_ring.hpp"
#include "core/fs/timed_fs.hpp"
#include "base/json.hpp"
#include "support/data_table.hpp"
#include "support/fake_browser_slot.hpp"
#include "support/io_runner.hpp"
#include "support/open_hold.hpp"
#include "support/random_json.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

const std::string kFolderMissing = "실행 폴더가 존재하지 않습니다: ";

// One folder with its core, a blocking pool and an io context to run dispatch on.
class CoreTest : public ::testing::Test {
 protected:
  BridgeCore make_core(std::uint64_t fs_ms = 15000, TaskEndCallback task_end = {}) {
    auto core = BridgeCore::create({dir.str(), fs_ms, std::move(task_end)}, pool);
    EXPECT_TRUE(core) << core.error();
    return std::move(*core);
  }

  // Steps that take every permit of the gate and hold them until `released` is ready.
  std::vector<std::future<Expected<int>>> hold_all_permits(const FsGate& gate, std::shared_future<void> released);

  BridgeResult dispatch(const BridgeCore& core, const Value& fields) {
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    return io.run(core.dispatch(msg));
  }

  test::TempDir dir;
  test::IoRunner io;
  BlockingPool pool;
};

// A gated step that holds its permit until `released` is ready.
boost::asio::awaitable<Expected<int>> hold_permit(const FsGate& gate, std::shared_future<void> released) {
  std::string label = "hold";
  auto step = [released] {
    released.wait();
    return Expected<int>(0);
  };
  co_return co_await gate.run(std::move(label), std::move(step));
}

boost::asio::awaitable<Expected<int>> quick_step(const FsGate& gate) {
  std::string label = "code_nav";
  auto step = [] { return Expected<int>(7); };
  co_return co_await gate.run(std::move(label), std::move(step));
}

ExecHost host_counting(std::atomic<int>& changes) {
  ExecHost host;
  host.approvals_changed = [&changes] { ++changes; };
  return host;
}

std::vector<std::future<Expected<int>>> CoreTest::hold_all_permits(const FsGate& gate,
                                                                  std::shared_future<void> released) {
  std::vector<std::future<Expected<int>>> holders;
  for (std::size_t i = gate.available(); i > 0; --i) holders.push_back(io.spawn(hold_permit(gate, released)));
  while (gate.available() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return holders;
}

TEST_F(CoreTest, CreateResolvesTheRealPathOrExplainsWhyNot) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // A folder whose name is not UTF-8, reached directly and through a link with a clean name.
  fs::create_directory(dir / "bad\xff");
  fs::create_directory_symlink(dir / "bad\xff", dir / "clean");
  const std::string refused = std::string(constants::kRootNotUtf8);
  const struct {
    std::string root;
    std::string expected;  // the core's root, or the error text
  } cases[] = {
      {(dir / "link").string(), (dir / "real").string()},
      {(dir / "real/../real/").string(), (dir / "real").string()},
      {(dir / "missing").string(),
       "ENOENT: no such file or directory, realpath '" + (dir / "missing").string() + "'"},
      {(dir / "bad\xff").string(), refused + (dir / "bad\xef\xbf\xbd").string()},
      {(dir / "clean").string(), refused + (dir / "clean").string()},
      {std::string("/tmp\0x", 6),
       "The argument 'path' must be a string, Uint8Array, or URL without null bytes. Received '/tmp\\x00x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const auto core = BridgeCore::create({c.root, 100, {}}, pool);
    EXPECT_EQ(core ? core->root() : core.error(), c.expected);
  }
}

TEST_F(CoreTest, StartsWithDefaultLimitsAndTheHostsTimeoutOnBothGates) {
  BridgeCore core = make_core(2500);
  EXPECT_EQ(core.fs_ms(), 2500u);
  EXPECT_EQ(core.gate().timeout_ms(), 2500u);
  EXPECT_EQ(core.nav_gate().timeout_ms(), 2500u);
  EXPECT_EQ(core.gate().available(), 4u);
  EXPECT_EQ(core.nav_gate().available(), 2u);
  EXPECT_EQ(core.code_nav_ms(), 15000u);
  EXPECT_EQ(core.diag_ms(), 15000u);
  EXPECT_EQ(core.exec(), nullptr);
  core = std::move(core).with_exec_host(ExecHost{});
  core.set_code_nav_ms(700);
  core.set_diag_ms(900);
  EXPECT_NE(core.exec(), nullptr);
  EXPECT_EQ(core.code_nav_ms(), 700u);
  EXPECT_EQ(core.diag_ms(), 900u);
}

TEST_F(CoreTest, CapabilitiesListTheKindsAndTheBrowserOnlyWhenAttached) {
  const std::vector<std::string> base = {"exec",     "read",    "write",           "list",
                                         "listAll",  "delete",  "task_end",        "worktree",
                                         "folders",  "lsp_diagnostics", "code_nav", "test_runner",
                                         "worktree_keep_ignored"};
  std::vector<std::string> with_browser = base;
  with_browser.insert(with_browser.end(), {"browser", "browser_upload"});

  BridgeCore plain = make_core();
  BridgeCore executing = make_core().with_exec_host(ExecHost{});
  BridgeCore browsing = make_core().with_browser_profile(std::make_shared<test::FakeBrowserSlot>());
  const struct {
    const char* name;
    const BridgeCore& core;
    const std::vector<std::string>& expected;
  } cases[] = {
      {"plain", plain, base},
      {"with execution host", executing, base},
      {"with browser", browsing, with_browser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.core.capabilities(), c.expected);
  }
  EXPECT_EQ(base.size(), 13u);
  EXPECT_EQ(with_browser.size(), 15u);
}

// Field types first, then the working folder for every kind, then the kind; a failing route
// answers with `ok` and `error` alone.
TEST_F(CoreTest, DispatchChecksFieldsThenFolderThenKind) {
  dir.write("sub/keep.txt", "x");
  dir.write("file.txt", "x");
  const std::string no_exec(constants::kNoExecHost);
  const auto failure = [](const std::string& text) { return Value{{"ok", false}, {"error", text}}; };
  const struct {
    const char* name;
    Value request;
    Value expected;
  } cases[] = {
      {"wrong type wins over unknown kind",
       {{"kind", "nope"}, {"path", 5}},
       failure("요청 필드 형식이 올바르지 않습니다: path")},
      {"wrong type wins over a bad folder",
       {{"kind", "read"}, {"folder", "../out"}, {"taskId", {1}}},
       failure("요청 필드 형식이 올바르지 않습니다: taskId")},
      {"folder outside wins over unknown kind",
       {{"kind", "nope"}, {"folder", "../out"}},
       failure("폴더 스코프 밖 경로 거부: ../out")},
      {"missing folder wins over unknown kind", {{"kind", "nope"}, {"folder", "gone"}}, failure(kFolderMissing + "gone")},
      {"a file is no folder", {{"kind", "list"}, {"folder", "file.txt"}}, failure(kFolderMissing + "file.txt")},
      {"unknown kind with a good folder", {{"kind", "nope"}, {"folder", "sub"}}, failure("지원하지 않는 kind: nope")},
      {"kind missing", Value::object(), failure("지원하지 않는 kind: undefined")},
      {"kind of another type", {{"kind", 12}}, failure("요청 필드 형식이 올바르지 않습니다: kind")},
      {"kind with another case", {{"kind", "Read"}}, failure("지원하지 않는 kind: Read")},
      {"not an object", Value::array({1, 2}), failure("지원하지 않는 kind: undefined")},
      {"exec is refused without an execution host",
       {{"kind", "exec"}, {"command", "ls"}},
       {{"ok", false}, {"error", "사용자가 명령 실행을 거부했습니다"}, {"exitCode", 126}}},
      {"exec with a bad folder fails on the folder", {{"kind", "exec"}, {"folder", "gone"}}, failure(kFolderMissing + "gone")},
      {"worktree", {{"kind", "worktree"}, {"op", "add"}, {"taskId", "t"}}, failure(no_exec)},
      {"lsp_diagnostics", {{"kind", "lsp_diagnostics"}, {"paths", {"a.ts"}}}, failure(no_exec)},
      {"test_runner", {{"kind", "test_runner"}, {"folder", "sub"}}, failure(no_exec)},
      {"browser without a browser", {{"kind", "browser"}, {"actions", Value::array()}},
       failure(std::string(constants::kNoBrowser))},
      {"browser with a bad folder", {{"kind", "browser"}, {"folder", "gone"}}, failure(kFolderMissing + "gone")},
      {"task_end with a bad folder", {{"kind", "task_end"}, {"taskId", "t"}, {"folder", "gone"}},
       failure(kFolderMissing + "gone")},
      {"read of a missing file", {{"kind", "read"}, {"path", "none.txt"}},
       failure("ENOENT: no such file or directory, open '" + (dir / "none.txt").string() + "'")},
      {"read outside the folder", {{"kind", "read"}, {"path", "../x"}}, failure("폴더 스코프 밖 경로 거부: ../x")},
  };
  int task_ends = 0;
  const BridgeCore core = make_core(15000, [&](const std::optional<std::string>&) { ++task_ends; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(core, c.request).to_json(), c.expected);
  }
  EXPECT_EQ(task_ends, 0);  // the bad folder stopped task_end before the callback
}

// A browser run is a successful tool call whatever its actions did: the run's own outcome is the
// exit code and the run object's text; the policy block prints with sorted keys like the rest of
// the result. The slot gets the request's browser fields, task and working folder.
TEST_F(CoreTest, BrowserRunsAnswerWithTheRunObjectAndTheirExitCode) {
  fs::create_directory(dir / "sub");
  const std::string refused = R"({"ok":false,"results":[],"error":"e","userControl":true,"policyBlock":{"kind":"user_control","host":null,"action":"click"}})";
  const struct {
    const char* name;
    BrowserAnswer answer;
    Value expected;
  } cases[] = {
      {"finished", {true, R"({"ok":true,"finalUrl":"about:blank","results":[]})", false, std::nullopt},
       {{"ok", true}, {"exitCode", 0}, {"stdout", R"({"ok":true,"finalUrl":"about:blank","results":[]})"}}},
      {"refused",
       {false, refused, true, Value{{"kind", "user_control"}, {"host", nullptr}, {"action", "click"}}},
       {{"ok", true},
        {"exitCode", 1},
        {"stdout", refused},
        {"userControl", true},
        {"policyBlock", {{"action", "click"}, {"host", nullptr}, {"kind", "user_control"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slot = std::make_shared<test::FakeBrowserSlot>(false, c.answer);
    const BridgeCore core = make_core().with_browser_profile(slot);
    const Value request = {{"kind", "browser"},  {"taskId", "t1"},         {"folder", "sub"},
                           {"actions", {{{"type", "click"}}}}, {"sitePolicy", "{}"}, {"approvedHosts", {"a.test"}}};
    const BridgeResult result = dispatch(core, request);
    EXPECT_EQ(result.to_json(), c.expected);
    const auto runs = slot->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].root, core.root());
    EXPECT_EQ(runs[0].working_dir, (fs::path(core.root()) / "sub").string());
    EXPECT_EQ(runs[0].task_id, "t1");
    EXPECT_EQ(runs[0].fields.actions, request["actions"]);
    EXPECT_EQ(runs[0].fields.sitePolicy, Value("{}"));
    EXPECT_EQ(runs[0].fields.approvedHosts, request["approvedHosts"]);
    EXPECT_EQ(runs[0].fields.approvedUploads, std::nullopt);
  }
}

TEST_F(CoreTest, BrowserControlsReachTheSlotAndDoNothingWithoutOne) {
  const auto slot = std::make_shared<test::FakeBrowserSlot>();
  const BridgeCore core = make_core().with_browser_profile(slot);
  EXPECT_EQ(core.browser(), slot);
  core.set_browser_user_control(true);
  EXPECT_TRUE(core.browser_user_control());
  core.stop_browser();
  EXPECT_EQ(slot->stops(), 1);
  core.set_browser_user_control(false);
  EXPECT_FALSE(core.browser_user_control());
  // A missing browser leaves an attached one in place.
  const BridgeCore kept = make_core().with_browser_profile(slot).with_browser_profile(nullptr);
  EXPECT_EQ(kept.browser(), slot);

  const BridgeCore bare = make_core();
  bare.set_browser_user_control(true);
  bare.stop_browser();
  bare.close_browser_task("t");
  EXPECT_FALSE(bare.browser_user_control());
  EXPECT_EQ(bare.browser(), nullptr);
}

TEST_F(CoreTest, FileToolsWorkEndToEndInTheWorkingFolder) {
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "sub/inner");
  fs::create_directory(dir / "top");
  fs::create_directory(dir / ".hidden");
  const BridgeCore core = make_core();
  const auto ok = [](Value extra = Value::object()) {
    extra["ok"] = true;
    return extra;
  };

  // "aGVsbG8=" is "hello".
  EXPECT_EQ(dispatch(core, {{"kind", "write"}, {"folder", "sub"}, {"path", "a/b.txt"}, {"contentB64", "aGVsbG8="}})
                .to_json(),
            ok());
  EXPECT_EQ(dir.read("sub/a/b.txt"), "hello");
  EXPECT_EQ(dispatch(core, {{"kind", "read"}, {"path", "sub/a/b.txt"}}).to_json(), ok({{"content", "hello"}}));
  EXPECT_EQ(dispatch(core, {{"kind", "read"}, {"folder", "sub"}, {"path", "a/b.txt"}}).to_json(),
            ok({{"content", "hello"}}));
  EXPECT_EQ(dispatch(core, {{"kind", "list"}, {"folder", "sub"}}).to_json(), ok({{"entries", {"a/", "inner/"}}}));
  // listAll never reports a cut; folders always does, and lists below the connected folder even
  // when the request names another working folder.
  EXPECT_EQ(dispatch(core, {{"kind", "listAll"}, {"folder", "sub"}}).to_json(), ok({{"entries", {"a/b.txt"}}}));
  EXPECT_EQ(dispatch(core, {{"kind", "folders"}, {"folder", "sub"}}).to_json(),
            ok({{"entries", {"sub", "top"}}, {"truncated", false}}));
  EXPECT_EQ(dispatch(core, {{"kind", "delete"}, {"folder", "sub"}, {"path", "a"}}).to_json(), ok());
  EXPECT_FALSE(fs::exists(dir / "sub/a"));
  EXPECT_EQ(dispatch(core, {{"kind", "delete"}, {"path", "."}}).to_json(),
            (Value{{"ok", false}, {"error", "연결 폴더 루트는 삭제할 수 없습니다"}}));
}

// The file tools refuse writes into the git directories the execution state protects; a core
// without one protects only what the guard finds by itself.
TEST_F(CoreTest, WritesHonourTheProtectedGitPathsOfTheExecutionState) {
  fs::create_directory(dir / "bare");
  const Value write_config = {{"kind", "write"}, {"path", "bare/config"}, {"contentB64", "eA=="}};
  BridgeCore core = make_core();
  EXPECT_EQ(core.git_guard(), (GitGuard{dir.str(), {}}));
  EXPECT_EQ(dispatch(core, write_config).to_json(), (Value{{"ok", true}}));

  core = std::move(core).with_exec_host(ExecHost{});
  const std::vector<GitPaths> guarded = {{dir.str() + "/bare", dir.str() + "/bare"}};
  core.exec()->set_protected(guarded);
  EXPECT_EQ(core.git_guard(), (GitGuard{dir.str(), guarded}));
  const Value refused = {{"ok", false}, {"error", "git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: bare/config"}};
  EXPECT_EQ(dispatch(core, write_config).to_json(), refused);
  EXPECT_EQ(dispatch(core, {{"kind", "delete"}, {"path", "bare/config"}}).to_json(), refused);
  EXPECT_EQ(dir.read("bare/config"), "x");
}

TEST_F(CoreTest, TaskEndTellsTheHostAndDropsTheTasksApproval) {
  std::mutex mutex;
  std::vector<std::optional<std::string>> ended;
  std::atomic<int> changes = 0;
  const BridgeCore core = make_core(15000, [&](std::optional<std::string> id) {
                            std::lock_guard lock(mutex);
                            ended.push_back(std::move(id));
                          }).with_exec_host(host_counting(changes));
  core.exec()->approve("t1");
  core.exec()->approve("t2");
  changes = 0;

  EXPECT_EQ(dispatch(core, {{"kind", "task_end"}, {"taskId", "t1"}}).to_json(), (Value{{"ok", true}}));
  EXPECT_EQ(core.auto_approved_count(), 1u);
  EXPECT_EQ(changes, 1);
  // An id that was not approved and a request without one still reach the host, but change no
  // approval and tell nobody about approvals.
  EXPECT_EQ(dispatch(core, {{"kind", "task_end"}, {"taskId", "other"}, {"folder", "."}}).to_json(),
            (Value{{"ok", true}}));
  EXPECT_EQ(dispatch(core, {{"kind", "task_end"}, {"taskId", ""}}).to_json(), (Value{{"ok", true}}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(core.auto_approved_count(), 1u);
  const std::vector<std::optional<std::string>> expected = {"t1", "other", std::nullopt};
  EXPECT_EQ(ended, expected);

  // Without callback or execution state task_end still succeeds.
  EXPECT_EQ(dispatch(make_core(), {{"kind", "task_end"}}).to_json(), (Value{{"ok", true}}));
}

// The host answers an approvals change by reading the count of every core, from inside the
// callback; that works only because no lock is held while the callback runs.
TEST_F(CoreTest, ApprovalCallbacksMayReadTheCountAgain) {
  std::shared_ptr<ExecState> state;
  std::vector<std::size_t> seen;
  ExecHost host;
  host.approvals_changed = [&] { seen.push_back(state->auto_approved_count()); };
  const BridgeCore core = make_core().with_exec_host(std::move(host));
  state = core.exec();
  core.exec()->approve("t1");
  core.exec()->approve("t2");
  EXPECT_EQ(dispatch(core, {{"kind", "task_end"}, {"taskId", "t1"}}).to_json(), (Value{{"ok", true}}));
  core.clear_auto_approve();
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 1, 0}));
}

TEST_F(CoreTest, ConcurrentRequestsOfOneCoreAllAnswer) {
  dir.write("a.txt", "A");
  const BridgeCore core = make_core();
  std::vector<BridgeMsg> requests;
  for (int i = 0; i < 24; ++i) {
    requests.push_back(BridgeMsg::from_json(i % 3 == 0 ? Value{{"kind", "task_end"}}
                                            : i % 3 == 1 ? Value{{"kind", "read"}, {"path", "a.txt"}}
                                                         : Value{{"kind", "list"}, {"folder", "."}}));
  }
  std::vector<std::future<BridgeResult>> answers;
  for (const BridgeMsg& request : requests) answers.push_back(io.spawn(core.dispatch(request)));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const BridgeResult result = answers[i].get();
    EXPECT_TRUE(result.ok) << i << " " << result.to_json().dump();
    if (i % 3 == 1) {
      EXPECT_EQ(result.content, "A");
    }
  }
  EXPECT_EQ(core.gate().available(), 4u);
}

TEST_F(CoreTest, AutoApprovalsAreCountedAndClearedThroughTheExecutionState) {
  const BridgeCore bare = make_core();
  bare.clear_auto_approve();  // nothing to clear, nobody to tell
  EXPECT_EQ(bare.auto_approved_count(), 0u);

  std::atomic<int> changes = 0;
  const BridgeCore core = make_core().with_exec_host(host_counting(changes));
  core.clear_auto_approve();
  EXPECT_EQ(changes, 1);  // told even when nothing was approved
  core.exec()->approve("t1");
  core.exec()->approve("t1");
  core.exec()->approve("t2");
  EXPECT_EQ(core.auto_approved_count(), 2u);
  core.clear_auto_approve();
  EXPECT_EQ(core.auto_approved_count(), 0u);
}

// While four steps hold every permit of the general gate past the timeout, a fifth request times
// out with its own label and its step never runs; code navigation has a gate of its own.
TEST_F(CoreTest, AFullGeneralGateTimesRequestsOutWithoutRunningThem) {
  constexpr std::uint64_t kTimeoutMs = 80;
  const BridgeCore core = make_core(kTimeoutMs);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holders = hold_all_permits(core.gate(), released);

  const auto timeout = [](std::string_view label) {
    return Value{{"ok", false}, {"error", timed_fs::timeout_message(label, kTimeoutMs)}};
  };
  EXPECT_EQ(dispatch(core, {{"kind", "read"}, {"path", "x"}}).to_json(), timeout("read"));
  // A read the kernel could serve from memory waits for a permit all the same.
  dir.write("cached.txt", "c");
  EXPECT_EQ(dispatch(core, {{"kind", "read"}, {"path", "cached.txt"}}).to_json(), timeout("read"));
  EXPECT_EQ(dispatch(core, {{"kind", "write"}, {"path", "late.txt"}}).to_json(), timeout("write"));
  EXPECT_EQ(dispatch(core, {{"kind", "nope"}, {"folder", "."}}).to_json(), timeout(constants::kFolderCheckLabel));
  EXPECT_EQ(io.run(quick_step(core.nav_gate())), Expected<int>(7));

  // The holders timed out as well, yet kept their permits until their steps returned.
  for (auto& holder : holders) EXPECT_EQ(holder.get().error(), timed_fs::timeout_message("hold", kTimeoutMs));
  EXPECT_EQ(core.gate().available(), 0u);
  release.set_value();
  while (core.gate().available() != 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Once the gate is free again requests run, and the abandoned write never happened.
  EXPECT_EQ(dispatch(core, {{"kind", "list"}}).to_json(), (Value{{"ok", true}, {"entries", {"cached.txt"}}}));
  EXPECT_FALSE(fs::exists(dir / "late.txt"));
}

// An on-access scanner holds the open of one folder's file. The held read keeps only a pool
// thread: the one io thread goes on serving another folder's reads (cached ones included), and
// the held read itself ends at its time limit.
TEST_F(CoreTest, AnOpenHeldByAPermissionHookHoldsUpNoOtherFolder) {
  dir.write("a/held.txt", "held");
  dir.write("b/small.txt", "small");
  test::OpenHold hold(dir / "a/held.txt");
  if (!hold.active()) GTEST_SKIP() << "fanotify permission events are not available here";
  test::IoRunner one_thread(1);
  constexpr std::uint64_t kHeldLimitMs = 300;
  const auto a = BridgeCore::create({(dir / "a").string(), kHeldLimitMs, {}}, pool);
  const auto b = BridgeCore::create({(dir / "b").string(), 15000, {}}, pool);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(fs_kinds::read(b->root_folder(), "small.txt"));  // in memory now
  const auto read = [](const BridgeCore& core, std::string path) -> boost::asio::awaitable<BridgeResult> {
    const BridgeMsg msg = BridgeMsg::from_json(Value{{"kind", "read"}, {"path", std::move(path)}});
    co_return co_await core.dispatch(msg);
  };

  auto held = one_thread.spawn(read(*a, "held.txt"));
  ASSERT_TRUE(hold.wait_held(std::chrono::seconds(10)));
  for (int i = 0; i < 20; ++i) {
    auto other = one_thread.spawn(read(*b, "small.txt"));
    // A liveness bound, not a speed: before the fix this read waited for the scanner.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "held up at read " << i;
    EXPECT_EQ(other.get().to_json(), (Value{{"ok", true}, {"content", "small"}}));
  }
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(held.get().to_json(),
            (Value{{"ok", false}, {"error", timed_fs::timeout_message("read", kHeldLimitMs)}}));
  hold.release();
}

// Where the kernel's workers read (io_uring), a read below the root needs no pool: a first read
// (its open included) and a later one from the descriptor the first kept, which a scanner holding
// every open of the file then does not hold up. A read with a working folder takes the pool.
TEST_F(CoreTest, ReadsBelowTheRootNeedNoPoolWhereTheKernelsWorkersReadThem) {
  const ReadRing* ring = ReadRing::of(io.executor());
  if (!ring) GTEST_SKIP() << "io_uring is refused here";
  const BridgeCore core = make_core();
  if (!cached_read::local_fs(core.root_folder().fd())) GTEST_SKIP() << "not a local disk file system";
  dir.write("kept.txt", "kept");
  dir.write("other.txt", "other");
  const Value read_kept = {{"kind", "read"}, {"path", "kept.txt"}};
  ASSERT_EQ(dispatch(core, read_kept).to_json(), (Value{{"ok", true}, {"content", "kept"}}));
  ASSERT_TRUE(pool.shutdown_for(std::chrono::seconds(10)));
  EXPECT_EQ(dispatch(core, {{"kind", "read"}, {"path", "other.txt"}}).to_json(),
            (Value{{"ok", true}, {"content", "other"}}));
  if (ring->can_keep()) {
    test::OpenHold hold(dir / "kept.txt");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatch(core, read_kept).to_json(), (Value{{"ok", true}, {"content", "kept"}}));
  }
  // Inside a working folder the pool opens every file, as before.
  EXPECT_EQ(dispatch(core, {{"kind", "read"}, {"path", "kept.txt"}, {"folder", "."}}).to_json(),
            (Value{{"ok", false}, {"error", timed_fs::kInternalError}}));
}

// A scanner that holds reads (FAN_ACCESS_PERM) holds a read of a file already open, too: it
// keeps only that read's worker. The one io thread goes on serving another folder, the held read
// ends at its time limit, and the io_context that served it ends at once while it is still held.
TEST_F(CoreTest, AReadHeldByAPermissionHookHoldsUpNoOtherFolderNorTheEnd) {
  dir.write("a/kept.txt", "kept");
  dir.write("b/small.txt", "small");
  // It lets reads through at first, so the file is opened and kept while it watches.
  test::OpenHold hold(dir / "a/kept.txt", test::OpenHold::kReads, test::OpenHold::Start::passing);
  if (!hold.active()) GTEST_SKIP() << "fanotify permission events are not available here";
  auto one_thread = std::make_unique<test::IoRunner>(1);
  constexpr std::uint64_t kHeldLimitMs = 300;
  const auto a = BridgeCore::create({(dir / "a").string(), kHeldLimitMs, {}}, pool);
  const auto b = BridgeCore::create({(dir / "b").string(), 15000, {}}, pool);
  ASSERT_TRUE(a && b);
  const auto read = [](const BridgeCore& core, std::string path) -> boost::asio::awaitable<BridgeResult> {
    const BridgeMsg msg = BridgeMsg::from_json(Value{{"kind", "read"}, {"path", std::move(path)}});
    co_return co_await core.dispatch(msg);
  };
  ASSERT_EQ(one_thread->run(read(*a, "kept.txt")).to_json(), (Value{{"ok", true}, {"content", "kept"}}));
  ASSERT_EQ(one_thread->run(read(*b, "small.txt")).to_json(), (Value{{"ok", true}, {"content", "small"}}));

  hold.hold();
  auto held = one_thread->spawn(read(*a, "kept.txt"));
  ASSERT_TRUE(hold.wait_held(std::chrono::seconds(10)));
  for (int i = 0; i < 20; ++i) {
    auto other = one_thread->spawn(read(*b, "small.txt"));
    // A liveness bound, not a speed: before the fix this read waited for the scanner.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "held up at read " << i;
    EXPECT_EQ(other.get().to_json(), (Value{{"ok", true}, {"content", "small"}}));
  }
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(held.get().to_json(),
            (Value{{"ok", false}, {"error", timed_fs::timeout_message("read", kHeldLimitMs)}}));

  auto again = one_thread->spawn(read(*a, "kept.txt"));
  ASSERT_TRUE(hold.wait_held(std::chrono::seconds(10)));
  const auto ending = std::chrono::steady_clock::now();
  one_thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2));
  hold.release();
}

// The folders of a host share one table of kept descriptors, yet a folder is answered from one
// only for a file its own lookup reached: another folder's file stays out of its reach.
TEST_F(CoreTest, FoldersSharingKeptDescriptorsReachOnlyTheirOwnFiles) {
  dir.write("a/f.txt", "of a");
  fs::create_directories(dir / "b");
  fs::create_hard_link(dir / "a/f.txt", dir / "b/link.txt");
  const auto kept = std::make_shared<cached_read::OpenFiles>();
  auto a = BridgeCore::create({(dir / "a").string(), 15000, {}, kept}, pool);
  const auto b = BridgeCore::create({(dir / "b").string(), 15000, {}, kept}, pool);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(dispatch(*a, {{"kind", "read"}, {"path", "f.txt"}}).to_json(), (Value{{"ok", true}, {"content", "of a"}}));
  ASSERT_EQ(kept->size(), 1u);
  ASSERT_TRUE(pool.shutdown_for(std::chrono::seconds(10)));
  const Value refused = {{"ok", false}, {"error", timed_fs::kInternalError}};  // the pool's answer, now shut
  for (const std::string& path : {std::string("../a/f.txt"), (dir / "a/f.txt").string()}) {
    EXPECT_EQ(dispatch(*b, {{"kind", "read"}, {"path", path}}).to_json(), refused) << path;
  }
  // Where the kernel's workers read, its own hard link is read from what a kept, with no pool.
  if (ReadRing::of(io.executor())) {
    EXPECT_EQ(dispatch(*b, {{"kind", "read"}, {"path", "link.txt"}}).to_json(), (Value{{"ok", true}, {"content", "of a"}}));
  }
  // A folder that goes closes what it kept: nothing of its drive stays open.
  a = unexpected(std::string("gone"));
  EXPECT_EQ(kept->size(), 0u);
}

// Code navigation searches the request's working folder on its own gate; its failures are the
// search's texts alone.
TEST_F(CoreTest, CodeNavigationRunsInTheWorkingFolder) {
  dir.write("sub/a.ts", "const x = 1;\nlet y;\n");
  dir.write("sub/.env", "x=1");
  dir.write("b.ts", "x");
  const BridgeCore core = make_core();
  const auto nav = [](Value found) { return Value{{"ok", true}, {"codeNav", std::move(found)}}; };
  const auto failure = [](const std::string& text) { return Value{{"ok", false}, {"error", text}}; };
  const struct {
    const char* name;
    Value request;
    Value expected;
  } cases[] = {
      {"grep in the working folder",
       {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "x"}, {"folder", "sub"}},
       nav({{"matches", {"a.ts:1:const x = 1;"}}, {"skipped", 1}, {"truncated", false}})},
      {"files below a path",
       {{"kind", "code_nav"}, {"op", "files"}, {"path", "sub"}},
       nav({{"files", {{{"lines", 2}, {"path", "sub/a.ts"}}}}, {"skipped", 1}, {"truncated", false}})},
      {"grep of a missing path", {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "x"}, {"path", "gone"}},
       nav({{"matches", Value::array()}, {"truncated", false}})},
      {"path outside the folder", {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "x"}, {"path", "../x"}},
       failure("폴더 스코프 밖 경로 거부: ../x")},
      {"unknown op", {{"kind", "code_nav"}, {"op", "find"}}, failure("지원하지 않는 code_nav op: find")},
      {"bad pattern", {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "  "}}, failure("pattern 이 필요합니다")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(core, c.request).to_json(), c.expected);
  }
}

// A pattern that backtracks without end: a line too deep for the backtrack bound fails with the
// search's own text; one that only takes long is cut off by the budget, and the search answers
// with what it found, marked truncated, well before the gate would give up.
TEST_F(CoreTest, CodeNavigationEndsRunawayPatterns) {
  // The runaway line holds a character outside ASCII, so no line filter rules it out before
  // the matcher sees it.
  dir.write("a.txt", "aac\n" + std::string(40, 'a') + "!\u00e9\n");
  dir.write("deep.txt", std::string(400000, 'a') + "c\n");
  BridgeCore core = make_core();
  EXPECT_EQ(dispatch(core, {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "(?:a|a|a)*c"}}).to_json(),
            (Value{{"ok", false},
                   {"error", "정규식 판정이 너무 깊어 중단했습니다 (역추적 한도 초과) — 패턴을 단순하게 바꾸세요"}}));
  core.set_code_nav_ms(50);
  EXPECT_EQ(dispatch(core, {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "(a*)*b|c"}, {"glob", "a.txt"}}).to_json(),
            (Value{{"ok", true}, {"codeNav", {{"matches", {"a.txt:1:aac"}}, {"truncated", true}}}}));
  // A budget of nothing is spent before the first folder is listed.
  core.set_code_nav_ms(0);
  EXPECT_EQ(dispatch(core, {{"kind", "code_nav"}, {"op", "files"}}).to_json(),
            (Value{{"ok", true}, {"codeNav", {{"files", Value::array()}, {"truncated", true}}}}));
}

// With both code-navigation permits held past the timeout, a search times out under its label
// while the general gate stays free.
TEST_F(CoreTest, CodeNavigationTimesOutOnItsOwnGate) {
  constexpr std::uint64_t kTimeoutMs = 80;
  const BridgeCore core = make_core(kTimeoutMs);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holders = hold_all_permits(core.nav_gate(), released);
  EXPECT_EQ(dispatch(core, {{"kind", "code_nav"}, {"op", "files"}}).to_json(),
            (Value{{"ok", false}, {"error", timed_fs::timeout_message("code_nav", kTimeoutMs)}}));
  EXPECT_EQ(dispatch(core, {{"kind", "list"}}).to_json(), (Value{{"ok", true}, {"entries", Value::array()}}));
  release.set_value();
  for (auto& holder : holders) holder.wait();
}

// Arbitrary requests, built at random and by mangling real frames, never break dispatch: every
// answer is one result, and a failure carries nothing but `ok`, `error` and, for exec, the exit
// code.
TEST_F(CoreTest, DispatchOfArbitraryRequestsAlwaysAnswers) {
  test::RandomJson gen(20261217);
  const auto table = test::load_data_json("coercion_table.json");
  const auto& frames = table.at("frames");
  std::vector<Value> requests;
  for (int i = 0; i < 300; ++i) {
    Value request = i % 5 == 0 ? gen.value(3) : gen.object(3);
    // Most requests name a real kind so that they get past the kind check.
    if (request.is_object() && gen.pick(4) != 0) {
      request["kind"] = std::string(msg::kind_name(static_cast<ToolKind>(gen.pick(13))));
    }
    requests.push_back(std::move(request));
  }
  for (int i = 0; i < 300; ++i) {
    const auto text = gen.mangle(frames[gen.pick(frames.size())].at("text").get<std::string>());
    if (auto frame = json::parse(text)) requests.push_back(std::move(*frame));
  }

  fs::create_directory(dir / "sub");
  std::atomic<int> changes = 0;
  const BridgeCore core =
      make_core(15000, [](const std::optional<std::string>&) {}).with_exec_host(host_counting(changes));
  for (const Value& request : requests) {
    SCOPED_TRACE(request.dump(-1, ' ', false, Value::error_handler_t::replace));
    const Value answer = dispatch(core, request).to_json();
    ASSERT_TRUE(answer.at("ok").is_boolean());
    if (answer["ok"] == false) {
      EXPECT_TRUE(answer.at("error").is_string());
      for (const auto& [key, value] : answer.items()) {
        EXPECT_TRUE(key == "ok" || key == "error" || (key == "exitCode" && value == 126)) << key;
      }
    }
  }
}

TEST(CoreUnsupported, NamesTheKindAsSpelled) {
  EXPECT_EQ(core::unsupported("bogus"), "지원하지 않는 kind: bogus");
  EXPECT_EQ(core::unsupported("undefined"), "지원하지 않는 kind: undefined");
}

TEST(CodeNavBudget, TakesTheSmallerOfFourFifthsAndTheLimit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t code_nav_ms, fs_ms, expected;
  } cases[] = {
      {15000, 15000, 12000},
      {5000, 15000, 5000},
      {15000, 0, 0},
      {15000, 4, 3},
      {kMax, (1ULL << 62) - 1, ((1ULL << 62) - 1) * 4 / 5},
      {kMax, 1ULL << 62, kMax / 5},  // saturates instead of wrapping to 0
      {kMax, kMax, kMax / 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constants::code_nav_budget_ms(c.code_nav_ms, c.fs_ms), c.expected) << c.code_nav_ms << " " << c.fs_ms;
  }
}

}  // namespace
}  // namespace qvn
