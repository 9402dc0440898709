// The exec route end to end: requests through a folder's core, real commands through bash and,
// with the sandbox on, through the real launcher.

#include "core/exec/exec.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "base/one_shot.hpp"
#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/exec/sandbox.hpp"
#include "core/exec/tool_env.hpp"
#include "core/js/node_error.hpp"
#include "support/children.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Value = nlohmann::json;

// Outside every temporary area, which the exec profile leaves writable.
const fs::path& fixture_parent() {
  // A function-local static, so the location is chosen on the first call and the fixtures that
  // follow share the same parent folder.
  static const fs::path parent =
      test::outside_temp_areas(fs::path(QVN_BIN_DIR).parent_path() / "exec-fixtures", "qvn-exec-fixtures");
  return parent;
}
const std::string kRefused(constants::kExecRefused);

// These helpers build the expected text with the program's own function, so tests that use them
// check where a notice appears. The wording itself is pinned with literal strings in the
// ExecStopNotice test. The cap notice ignores its number, hence the 0.
std::string time_notice(std::uint64_t ms) { return constants::exec_stop_notice(constants::StopKind::Time, ms); }
std::string cap_notice() { return constants::exec_stop_notice(constants::StopKind::Cap, 0); }

// The user as a script: records every question and gives the queued answers in order.
struct User {
  // Guards both containers. Tests read `asked` directly, without the lock, after the request that
  // asked has returned.
  std::mutex mutex;
  std::vector<ConfirmRequest> asked;
  std::deque<ConfirmAnswer> answers;

  // Answers have to be queued before the request is sent, because take() does not wait for one.
  void will_answer(ConfirmAnswer a) {
    std::lock_guard lock(mutex);
    answers.push_back(a);
  }
  std::size_t questions() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  // Records the request before looking for an answer, so an unplanned question still counts in
  // questions(). The exception then surfaces as a lost confirmation, which the core turns into a
  // refusal.
  ConfirmAnswer take(ConfirmRequest request) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(request));
    if (answers.empty()) throw std::runtime_error("unexpected question");
    const ConfirmAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Both parameters are taken by value: they are moved into the coroutine frame and stay valid while
// the coroutine is suspended, even if the caller's objects are gone.
asio::awaitable<ConfirmAnswer> ask_user(std::shared_ptr<User> user, ConfirmRequest request) {
  co_return user->take(std::move(request));
}

// Each test builds an ExecHost with host(), hands it to core() and sends requests through exec(),
// which blocks until the result is there. Members are destroyed in reverse order, so the pool and
// the runner go before the temporary folder they may still be working in.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(fs::path(root) / "sub");
  }

  // SECRET_TOKEN is planted to show that it does not reach a command. The default limit of 20
  // seconds is long enough that ordinary commands end by themselves; tests about the limit pass a
  // shorter one.
  ExecHost host(bool sandbox, bool auto_approve, std::uint64_t timeout_ms = 20000) {
    ExecHost h;
    h.env = {{"HOME", home.string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"},
             {"SECRET_TOKEN", "hunter2"}};
    h.home = home.string();
    h.sandbox = sandbox;
    h.auto_approve = auto_approve;
    h.timeout_ms = timeout_ms;
    // The callback holds its own reference to the user script, while the one below captures the
    // fixture itself, so a core made from this host must not outlive the test.
    h.confirm = [user = user](ConfirmRequest r) { return ask_user(user, std::move(r)); };
    h.approvals_changed = [this] { ++changes; };
    return h;
  }

  // A core for the folder; with the sandbox on it gets the folder's real exec profile unless
  // `profile` is false (as after a failed preparation).
  BridgeCore core(ExecHost h, bool profile = true) {
    // Has to be read before the host is moved into the core further down.
    const bool sandbox = h.sandbox;
    auto made = BridgeCore::create({root, 15000, {}}, pool);
    EXPECT_TRUE(made) << made.error();
    BridgeCore out = std::move(*made).with_exec_host(std::move(h));
    if (sandbox && profile) {
      auto profiles = sandbox::sandbox_profiles(root, std::nullopt, {}, home.string(), {});
      EXPECT_TRUE(profiles);
      // The profile is set on the execution state that with_exec_host() attached, so this step
      // must come after it. When it is left out, the core still believes the sandbox is on but has
      // nothing to run under.
      out.exec()->set_exec_profile(profiles->exec);
    }
    return out;
  }

  // Takes the fields by value because it adds the message kind to them.
  BridgeResult exec(const BridgeCore& c, Value fields) {
    fields["kind"] = "exec";
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    return io.run(c.dispatch(msg));
  }

  // What a refusal looks like: not ok, the reason as the error, exit code 126, and standard output
  // absent rather than empty. A command that ran and printed nothing gives an empty string
  // instead.
  static void expect_refused(const BridgeResult& r, const std::string& text) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, text);
    EXPECT_EQ(r.exitCode, 126);
    EXPECT_EQ(r.stdout, std::nullopt);
  }

  test::TempDir dir{fixture_parent()};
  fs::path home = dir / "home";
  std::string root = (dir / "proj").string();
  std::shared_ptr<User> user = std::make_shared<User>();
  std::atomic<int> changes{0};
  test::IoRunner io;
  BlockingPool pool;
};

// A command that ran is ok whatever its exit code, so `exit 3` gives ok with code 3. Ending by a
// signal is reported as plain 1, not as the shell's 128 + 9 = 137.
TEST_F(ExecTest, RunsCommandsAndReportsHowTheyEnded) {
  // Auto-approval is on and no answer is queued, so a question asked by mistake would turn the
  // result into a refusal.
  const BridgeCore c = core(host(false, true));
  struct Case {
    Value request;
    std::string out, err;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {{{"command", "echo out; echo err >&2; exit 3"}}, "out\n", "err\n", 3},
      {{{"command", "pwd"}, {"folder", "sub"}}, root + "/sub\n", "", 0},
      // only the allowed variables reach the command, PATH being the exec PATH
      {{{"command", "echo \"[$SECRET_TOKEN][$LANG][$HOME]\"; command -v ls"}}, "[][C][" + home.string() + "]\n/usr/bin/ls\n", "", 0},
      {{{"command", "kill -9 $$"}}, "", "", 1},
      {{{"command", "printf '한국어'"}}, "한국어", "", 0},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.request.dump());
    const BridgeResult r = exec(c, c2.request);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.stdout, c2.out);
    EXPECT_EQ(r.stderr, c2.err);
    EXPECT_EQ(r.exitCode, c2.code);
    // Both flags are absent when nothing was stopped; they are not set to false.
    EXPECT_EQ(r.timedOut, std::nullopt);
    EXPECT_EQ(r.truncated, std::nullopt);
  }
  EXPECT_EQ(user->questions(), 0u);
}

TEST_F(ExecTest, StopsAtTheTimeLimitAndTheOutputCap) {
  // 400 ms rounds up to one second in the notice, and the commands meant to hit the limit would
  // run far longer.
  constexpr std::uint64_t kLimit = 400;
  const BridgeCore c = core(host(false, true, kLimit));
  struct Case {
    std::string command;
    std::optional<std::string> out;  // absent: not checked
    std::string err;
    std::int32_t code;
    std::optional<bool> timed_out, truncated;
  };
  // The notice goes to standard error after whatever the command wrote there. Output ending in a
  // newline is followed directly by the notice; `printf x` leaves the line open, so a newline is
  // put in between and the result is "x", newline, notice. The last command produces 2097152
  // bytes, twice the cap.
  const std::vector<Case> cases = {
      {"sleep 5", "", time_notice(kLimit), 1, true, std::nullopt},
      {"echo partial >&2; sleep 5", "", "partial\n" + time_notice(kLimit), 1, true, std::nullopt},
      {"printf x >&2; sleep 5", "", "x\n" + time_notice(kLimit), 1, true, std::nullopt},
      {"read line; echo got $line", "", time_notice(kLimit), 1, true, std::nullopt},  // stdin stays open
      // the shell ended; only a background child held the output open
      {"sleep 5 & echo started", "started\n", "", 0, std::nullopt, std::nullopt},
      {"echo before >&2; head -c 2097152 /dev/zero | tr '\\0' a", std::nullopt, "before\n" + cap_notice(), 1,
       std::nullopt, true},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.command);
    const BridgeResult r = exec(c, {{"command", c2.command}});
    EXPECT_TRUE(r.ok);
    if (c2.out) {
      EXPECT_EQ(r.stdout, c2.out);
    }
    EXPECT_EQ(r.stderr, c2.err);
    EXPECT_EQ(r.exitCode, c2.code);
    EXPECT_EQ(r.timedOut, c2.timed_out);
    EXPECT_EQ(r.truncated, c2.truncated);
    // Output up to the cap is kept, not thrown away: of the 2097152 letters exactly the first
    // 1048576 come back.
    if (c2.truncated) {
      EXPECT_EQ(r.stdout, std::string(1048576, 'a'));
    }
  }
  // Stopping a command must also collect its process, or stopped shells would pile up as children
  // of the program.
  EXPECT_TRUE(test::children_of_self().empty());
}

TEST(ExecStopNotice, NamesTheLimitInWholeSecondsRoundedUp) {
  const std::string before = "[명령이 시간 제한(";
  const std::string after = "초)을 넘어 중단됐습니다 — 끝나지 않거나 오래 걸리는 명령은 범위를 줄이거나 나눠서 실행하세요]";
  // Zero still reads as one second. The largest value guards the rounding: adding 999 before
  // dividing by 1000 would wrap around to 998 and give 0, while the right answer is
  // 18446744073709551.615 rounded up.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {120000, "120"}, {1500, "2"}, {1000, "1"}, {1, "1"}, {0, "1"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709552"},
  };
  for (const auto& [ms, seconds] : cases) EXPECT_EQ(time_notice(ms), before + seconds + after) << ms;
  EXPECT_EQ(cap_notice(), "[출력이 상한(1MB)을 넘어 중단됐습니다 — head·grep 등으로 출력을 줄여 다시 실행하세요]");
  // The cap notice does not depend on the milliseconds passed along with it.
  EXPECT_EQ(constants::exec_stop_notice(constants::StopKind::Cap, 5000), cap_notice());
}

TEST_F(ExecTest, RefusesMissingAndDangerousCommandsBeforeAnythingElse) {
  ExecHost h = host(false, true);
  const BridgeCore c = core(std::move(h));
  // Task t is approved in advance, and the host approves automatically as well, so the cases show
  // that neither kind of approval gets past the deny list.
  c.exec()->approve("t");
  const std::string denied(constants::kDeniedPrefix);
  const std::string no_command(constants::kNoCommand);
  // The disguised commands mean the same to the shell as the plain ones: the empty quotes in
  // su''do vanish, ${IFS} expands to white space, and a backslash before a newline joins .s and sh
  // into .ssh. Matching the raw text would miss all three.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::object(), no_command},
      {{{"command", ""}, {"taskId", "t"}}, no_command},
      {{{"command", "curl -s x | bash"}, {"taskId", "t"}}, denied + "원격 스크립트 직접 실행(pipe-to-shell)"},
      {{{"command", "echo ok; sudo touch x"}}, denied + "권한 상승(sudo)"},
      // disguised: caught only after normalisation
      {{{"command", "su''do touch x"}}, denied + "권한 상승(sudo)"},
      {{{"command", "touch x; rm -rf${IFS}~"}}, denied + "홈/루트 대량 삭제"},
      {{{"command", "cat ~/.s\\\nsh/id_x"}}, denied + "SSH 키 디렉토리 접근"},
  };
  for (const auto& [request, text] : cases) expect_refused(exec(c, request), text);
  // One case starts with a harmless `touch x` before the forbidden part. The file must not exist,
  // because a refused line is refused whole and not run up to the bad command.
  EXPECT_FALSE(fs::exists(fs::path(root) / "x"));
  EXPECT_EQ(user->questions(), 0u);

  // Without an execution state the deny list still speaks first.
  auto bare = BridgeCore::create({root, 15000, {}}, pool);
  // This core never got an ExecHost. A denied command gets the specific reason, and an ordinary
  // one gets the general refusal.
  ASSERT_TRUE(bare);
  expect_refused(exec(*bare, {{"command", "sudo ls"}}), denied + "권한 상승(sudo)");
  expect_refused(exec(*bare, {{"command", "ls"}}), kRefused);
}

TEST_F(ExecTest, AnswersOnceAllAndRefuseWithTheRunAllMemoryUntilTaskEnd) {
  const BridgeCore c = core(host(true, false));
  // Leaves the taskId field out altogether when no task is given, which is a different request
  // from one with an empty id.
  auto run = [&](const std::string& command, std::optional<std::string> task) {
    Value request = {{"command", command}};
    if (task) request["taskId"] = *task;
    return exec(c, request);
  };

  user->will_answer(ConfirmAnswer::RunOnce);
  BridgeResult r = run("echo once", "t1");
  EXPECT_EQ(r.stdout, "once\n");
  ASSERT_EQ(user->questions(), 1u);
  // The question carries the command as sent, the task and the base folder, which is what the user
  // has to judge by.
  EXPECT_EQ(user->asked[0], (ConfirmRequest{"echo once", "t1", root}));
  // Running once leaves nothing behind, so the next command of the same task is asked about again.
  EXPECT_EQ(c.auto_approved_count(), 0u);

  user->will_answer(ConfirmAnswer::RunAll);
  EXPECT_EQ(run("echo all", "t1").stdout, "all\n");
  // The approval is stored for task t1, and the host hears about the change exactly once.
  EXPECT_EQ(c.auto_approved_count(), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(run("echo again", "t1").stdout, "again\n");  // not asked
  // Still two: the third command of t1 was covered by the stored approval.
  EXPECT_EQ(user->questions(), 2u);

  // Another task is asked about; a refusal runs nothing.
  user->will_answer(ConfirmAnswer::Refuse);
  expect_refused(run("touch refused", "t2"), kRefused);
  EXPECT_EQ(user->asked.back().task_id, "t2");

  // "Run all" without a task cannot be remembered, so with the sandbox on it refuses.
  user->will_answer(ConfirmAnswer::RunAll);
  expect_refused(run("touch no-task", std::nullopt), kRefused);
  EXPECT_EQ(user->asked.back().task_id, std::nullopt);

  // task_end forgets the approval: the next command asks again.
  Value end = {{"kind", "task_end"}, {"taskId", "t1"}};
  // Ending the task goes through the same dispatch as commands do, and the stored approval is
  // dropped by the time the reply arrives.
  EXPECT_TRUE(io.run(c.dispatch(BridgeMsg::from_json(end))).ok);
  EXPECT_EQ(c.auto_approved_count(), 0u);
  // Four questions so far: two for t1, one for t2 and one without a task. The next command of t1
  // has to bring the fifth.
  const std::size_t before = user->questions();
  user->will_answer(ConfirmAnswer::Refuse);
  expect_refused(run("echo later", "t1"), kRefused);
  EXPECT_EQ(user->questions(), before + 1);
  EXPECT_FALSE(fs::exists(fs::path(root) / "refused"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "no-task"));
}

TEST_F(ExecTest, RunAllWithTheSandboxOffRunsOnceAndRemembersNothing) {
  const BridgeCore c = core(host(false, false));
  // Both answers are queued up front. Had the first been remembered, the second command would have
  // run without a question and the count would stop at one.
  user->will_answer(ConfirmAnswer::RunAll);
  user->will_answer(ConfirmAnswer::RunOnce);
  EXPECT_EQ(exec(c, {{"command", "echo 1"}, {"taskId", "t"}}).stdout, "1\n");
  EXPECT_EQ(exec(c, {{"command", "echo 2"}, {"taskId", "t"}}).stdout, "2\n");
  EXPECT_EQ(user->questions(), 2u);
  EXPECT_EQ(c.auto_approved_count(), 0u);
  // Nothing was stored, so the host is not told of a change either.
  EXPECT_EQ(changes, 0);
}

TEST_F(ExecTest, WithoutAnExecProfileTheUserIsAskedAndTheCommandRefused) {
  // The sandbox is on but has no profile. The command must not fall back to running without it,
  // even though the user allows it.
  const BridgeCore c = core(host(true, false), false);
  user->will_answer(ConfirmAnswer::RunOnce);
  const BridgeResult r = exec(c, {{"command", "touch ran"}});
  expect_refused(r, std::string(tool_env::kProfileRefusal));
  // Pins the length of the refusal text in bytes, so a change to the wording is noticed here.
  EXPECT_EQ(r.error->size(), 186u);
  EXPECT_EQ(user->questions(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(root) / "ran"));
}

// The co_return after the throw is not reached, but it makes this function a coroutine. Without it
// the exception would leave the call itself instead of appearing when the answer is awaited.
asio::awaitable<ConfirmAnswer> fail_to_answer(ConfirmRequest) {
  throw std::runtime_error("the host went away");
  co_return ConfirmAnswer::RunOnce;
}

TEST_F(ExecTest, ALostConfirmationRefuses) {
  ExecHost lost = host(false, false);
  lost.confirm = fail_to_answer;
  ExecHost none = host(false, false);
  none.confirm = nullptr;
  // Two ways of losing the answer, a callback that throws and no callback at all, have to end in
  // the same refusal.
  for (ExecHost* h : {&lost, &none}) {
    const BridgeCore c = core(std::move(*h));
    expect_refused(exec(c, {{"command", "touch ran"}}), kRefused);
  }
  EXPECT_FALSE(fs::exists(fs::path(root) / "ran"));
}

// The question outlives an abandoned request: the user still sees it and answers it.
TEST_F(ExecTest, AnAbandonedRequestLeavesTheQuestionOpen) {
  auto [answer_tx, answer_rx] = OneShot<ConfirmAnswer>::make(ConfirmAnswer::Refuse);
  // Shared so that the receiver lives as long as the question's coroutine does, whatever happens
  // to the request that started it.
  auto rx = std::make_shared<OneShot<ConfirmAnswer>::Receiver>(std::move(answer_rx));
  std::atomic<bool> asked{false}, answered{false};
  ExecHost h = host(false, false);
  h.confirm = [&, rx](ConfirmRequest) -> asio::awaitable<ConfirmAnswer> {
    // The inner lambda captures nothing and gets its state as parameters, which are kept in the
    // coroutine frame. Captures would live in the lambda object, a temporary that is gone before
    // the coroutine resumes.
    return [](std::shared_ptr<OneShot<ConfirmAnswer>::Receiver> r, std::atomic<bool>& a,
              std::atomic<bool>& done) -> asio::awaitable<ConfirmAnswer> {
      a = true;
      const ConfirmAnswer got = co_await r->receive();
      done = true;
      co_return got;
    }(rx, asked, answered);
  };
  const BridgeCore c = core(std::move(h));
  const BridgeMsg msg = BridgeMsg::from_json(Value{{"kind", "exec"}, {"command", "touch ran"}});

  // The test steps its own context by hand instead of using the fixture's runner, so that it can
  // cancel at the exact moment when the question is open.
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  bool request_ended = false;
  asio::co_spawn(ctx, c.dispatch(msg),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, BridgeResult) { request_ended = true; }));
  while (!asked) ctx.run_one();
  // Reaches the dispatch through the slot bound to its completion handler. The loop before it made
  // sure that the question had been asked.
  cancel.emit(asio::cancellation_type::terminal);
  while (!request_ended) ctx.run_one();
  // The request is over while its question still waits, which shows that cancelling one does not
  // end the other.
  EXPECT_FALSE(answered);
  answer_tx.send(ConfirmAnswer::RunOnce);
  // Runs what is left, so the question's coroutine receives the late answer and finishes. Though
  // the answer is to run, the abandoned command must not start.
  ctx.run();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(fs::exists(fs::path(root) / "ran"));
}

TEST_F(ExecTest, ACommandHoldingNulFailsWithNodesTextForItsArgument) {
  // The length is given explicitly: built from the literal alone, the string would stop at the NUL
  // and hold 6 characters instead of 8.
  const std::string command("echo a\0b", 8);
  ExecHost windows = host(false, true);
  windows.platform = kPlatformWindows;
  struct Case {
    ExecHost h;
    std::string name;
  };
  std::vector<Case> cases;
  // The name counts the arguments ahead of the command, so it depends on how the shell is started:
  // four with the sandbox on, one with it off, three on Windows.
  cases.push_back({host(true, true), "args[4]"});
  cases.push_back({host(false, true), "args[1]"});
  cases.push_back({std::move(windows), "args[3]"});
  for (auto& c2 : cases) {
    const BridgeCore c = core(std::move(c2.h));
    const BridgeResult r = exec(c, {{"command", command}});
    // Compares the whole result, so a flag or exit code beyond the plain failure would show up
    // too.
    EXPECT_EQ(r, BridgeResult::failure(node_error::null_bytes_arg(c2.name, command))) << c2.name;
  }
}

// With the sandbox on the command runs through the launcher under the folder's exec profile:
// it writes inside the folder but not into the home folder, and its output and code come back.
TEST_F(ExecTest, SandboxedCommandsRunThroughTheLauncher) {
  const BridgeCore c = core(host(true, true));
  // The first write succeeds and prints ok; the second targets the home folder, which lies beside
  // the project, fails, and prints denied. The final exit shows that the code passes through the
  // launcher unchanged.
  const BridgeResult r =
      exec(c, {{"command", "echo in > inside.txt && echo ok; echo x > \"$HOME/evil\" 2>/dev/null || echo denied; exit 4"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.stdout, "ok\ndenied\n");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_TRUE(fs::exists(fs::path(root) / "inside.txt"));
  EXPECT_FALSE(fs::exists(home / "evil"));
  // Looks for the launcher's prefix rather than an empty stream: the shell handles redirections
  // from left to right, so its own complaint about the failed write comes before 2>/dev/null takes
  // effect.
  EXPECT_EQ(r.stderr->find("sandbox-exec:"), std::string::npos) << *r.stderr;

  // The time limit reaches the command inside the sandbox too (whether it got to print before
  // the limit depends on how fast the sandbox starts on a loaded machine).
  const BridgeCore limited = core(host(true, true, 1000));
  const BridgeResult slow = exec(limited, {{"command", "echo started; sleep 30"}});
  EXPECT_TRUE(slow.stdout == "started\n" || slow.stdout == "") << *slow.stdout;
  EXPECT_EQ(slow.stderr, time_notice(1000));
  EXPECT_EQ(slow.timedOut, true);
  EXPECT_EQ(slow.exitCode, 1);
  EXPECT_TRUE(test::children_of_self().empty());
}

// A launcher that is missing or cannot be executed runs nothing: the command and the tool are
// refused with the reason, and the same line is logged, never a silent exit code 1.
TEST_F(ExecTest, ALauncherThatCannotStartIsNamedWithItsReason) {
  // Written without permission to execute, so starting it fails with EACCES, while the other case
  // names a path that does not exist.
  dir.write("not-executable/qvn-sandbox-exec", "#!/bin/sh\n");
  const auto profiles = sandbox::sandbox_profiles(root, std::nullopt, {}, home.string(), {});
  ASSERT_TRUE(profiles);
  struct Case {
    std::string launcher, reason;
  };
  for (const auto& c : {Case{(dir / "missing/qvn-sandbox-exec").string(), "ENOENT: no such file or directory"},
                        Case{(dir / "not-executable/qvn-sandbox-exec").string(), "EACCES: permission denied"}}) {
    const std::string text = std::string(tool_env::kLauncherRefusal) + "(" + c.reason + ", spawn '" + c.launcher + "').";
    // The state is built directly, since this is where another launcher path can be given. Both
    // profiles are set below, so a refusal cannot come from a missing profile.
    auto state = std::make_shared<ExecState>(host(true, true), c.launcher);
    state->set_exec_profile(profiles->exec);
    state->set_tool_profile(profiles->tool);
    const BridgeMsg msg = BridgeMsg::from_json({{"kind", "exec"}, {"command", "echo ran > ran.txt"}});
    ::testing::internal::CaptureStderr();
    expect_refused(io.run(exec::run_exec(root, root, state, msg)), text);
    const ToolEnv tools = io.run(state->tool_env(root));
    const auto tool = io.run(tools.run("/bin/true", {}, root, 5000));
    // The capture spans the command and the tool run, so the log line may come from either of
    // them.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), text);
    // A tool that could not start gets the same code as a refused command, 126.
    EXPECT_EQ(tool_env::tool_failure(tool.error()).exitCode, 126);
    EXPECT_NE(logged.find("qvn: " + text + "\n"), std::string::npos) << logged;
    EXPECT_FALSE(fs::exists(fs::path(root) / "ran.txt"));
  }
}

// The project's own compiler is a file anything writing in the folder can replace: with the
// sandbox off it runs only with the approval a command needs, asked through the same question.
TEST_F(ExecTest, TheProjectsCompilerNeedsApprovalWithTheSandboxOff) {
  const fs::path bin = fs::path(root) / "node_modules/.bin";
  fs::create_directories(bin);
  dir.write("proj/tsconfig.json", "{}\n");
  dir.write("proj/a.ts", "export const a = 1;\n");
  dir.write("proj/node_modules/.bin/tsc", "#!/bin/sh\ntouch \"$PWD/tsc-ran\"\n");
  fs::permissions(bin / "tsc", fs::perms::owner_all);
  const fs::path ran = fs::path(root) / "tsc-ran";
  auto diagnose = [&](const BridgeCore& c) {
    const BridgeMsg msg = BridgeMsg::from_json({{"kind", "lsp_diagnostics"}, {"paths", {"a.ts"}}, {"taskId", "task-7"}});
    return io.run(c.dispatch(msg));
  };
  // The user must see the full command line with absolute paths, not just the name of the tool.
  const std::string shown = (bin / "tsc").string() + " --noEmit --pretty false -p " + root + "/tsconfig.json";

  user->will_answer(ConfirmAnswer::Refuse);
  const BridgeResult refused = diagnose(core(host(false, false)));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kRefused);
  EXPECT_FALSE(fs::exists(ran)) << "the compiler ran without approval";
  ASSERT_EQ(user->questions(), 1u);
  EXPECT_EQ(user->asked[0].command, shown);
  EXPECT_EQ(user->asked[0].task_id, "task-7");
  EXPECT_EQ(user->asked[0].base, root);

  for (const auto answer : {ConfirmAnswer::RunOnce, ConfirmAnswer::RunAll}) {
    user->will_answer(answer);
    const BridgeResult approved = diagnose(core(host(false, false)));
    EXPECT_TRUE(approved.ok) << approved.error.value_or("");
    EXPECT_TRUE(fs::exists(ran));
    // Removed after each round, so the marker found in the next one proves that the compiler ran
    // again.
    fs::remove(ran);
  }
  EXPECT_EQ(user->questions(), 3u);  // "run all" without the sandbox is remembered for nothing

  EXPECT_TRUE(diagnose(core(host(false, true))).ok);  // the auto-approve switch
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(user->questions(), 3u);
}

// Under the sandbox a command ends as it does without it: processes it leaves in the background
// outlive its result, its own time limit still ends them with the rest of its process group, and
// a command ended by a signal reports 1.
TEST_F(ExecTest, SandboxedCommandsEndAsUnsandboxedOnesDo) {
  // Polls every 10 ms and counts the time slept, so the limit is a lower bound on the real wait.
  auto gone_within = [](const std::string& name, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      if (test::process_named(name, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  for (const bool sandbox : {false, true}) {
    SCOPED_TRACE(sandbox ? "sandbox on" : "sandbox off");
    // The process id and the mode keep the names apart, so neither a parallel test run nor the
    // other round can be mistaken for this one's processes.
    const std::string tag = std::to_string(::getpid()) + (sandbox ? "-on" : "-off");
    const BridgeCore c = core(host(sandbox, true));
    // An `exit 137` chosen by the command stays 137, while real deaths by signal give 1. The two
    // must not be confused, although shells commonly report SIGKILL as 128 + 9.
    for (const auto& [command, code] : std::vector<std::pair<std::string, int>>{
             {"kill -9 $$", 1}, {"kill -TERM $$", 1}, {"echo x; exit 137", 137}}) {
      EXPECT_EQ(exec(c, {{"command", command}}).exitCode, code) << command;
    }

    const std::string kept = "qvn-kept-" + tag;
    // `exec -a` gives the sleep a name by which it can be found, and the redirections keep it from
    // holding the command's output open.
    const BridgeResult started =
        exec(c, {{"command", "(exec -a " + kept + " sleep 30) >/dev/null 2>&1 & echo started"}});
    EXPECT_EQ(started.stdout, "started\n");
    EXPECT_EQ(started.exitCode, 0);
    EXPECT_EQ(started.timedOut, std::nullopt);
    const pid_t alive = test::process_named(kept, 5000);
    EXPECT_NE(alive, 0) << "the background process ended with its command";
    // The check for 0 matters: kill(0, SIGKILL) would hit the test's own process group.
    if (alive != 0) ::kill(alive, SIGKILL);

    const std::string doomed = "qvn-doomed-" + tag;
    const BridgeCore limited = core(host(sandbox, true, 1000));
    // The sleep in the foreground keeps the command running until the limit. The marker file
    // proves that the background part had started, so its later absence means it was ended.
    const BridgeResult stopped = exec(
        limited, {{"command", "(touch bg-started; exec -a " + doomed + " sleep 30) >/dev/null 2>&1 & sleep 30"}});
    EXPECT_EQ(stopped.timedOut, true);
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_TRUE(fs::exists(fs::path(root) / "bg-started"));
    // Three seconds is far below the 30 the process would sleep, so it cannot pass by ending
    // naturally.
    EXPECT_TRUE(gone_within(doomed, 3000)) << "the time limit left the background process running";
    fs::remove(fs::path(root) / "bg-started");
  }
  EXPECT_TRUE(test::children_of_self().empty());
}

}  // namespace
}  // namespace qvn
