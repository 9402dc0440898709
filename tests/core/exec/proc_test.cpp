#include "core/exec/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <cstdio>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcSpec shell(const std::string& script, std::uint64_t timeout_ms = 10000, std::uint64_t max_output = 1 << 20) {
  ProcSpec job;
  job.program = "sh";
  job.args = {"-c", script};
  job.env = {{"PATH", "/usr/bin:/bin"}};
  job.timeout_ms = timeout_ms;
  job.max_output = max_output;
  return job;
}

ProcOutput run(ProcSpec job) { return test::run_async(proc::run(std::move(job))); }

class ProcRun : public ::testing::Test {
 protected:
  // Every run reaps what it started, whatever way it ended.
  void TearDown() override { EXPECT_EQ(test::children_of_self(), std::vector<pid_t>{}); }
};

TEST_F(ProcRun, EndsWithTheExitCodeOrWithoutOne) {
  struct Case {
    std::string script;
    ProcEnd end;
  };
  const Case cases[] = {
      {"exit 0", ProcExit{0}},
      {"exit 3", ProcExit{3}},
      {"exit 255", ProcExit{255}},
      {"kill -TERM $$", ProcNoCode{}},
      {"kill -KILL $$", ProcNoCode{}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(shell(c.script)).end, c.end) << c.script;
}

TEST_F(ProcRun, CollectsBothStreamsAndOnlyTheGivenEnvironment) {
  ProcSpec job = shell("printf 'out %s' \"$ONLY\"; printf err >&2; env | sort | tr '\\n' ' '");
  job.env["ONLY"] = "mine";
  ASSERT_EQ(::setenv("QVN_HOST_ONLY", "leak", 1), 0);
  const ProcOutput out = run(job);
  ::unsetenv("QVN_HOST_ONLY");
  EXPECT_EQ(out.end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(out.stderr, "err");
  // sh adds PWD of its own; nothing of the parent's environment arrives.
  EXPECT_EQ(out.stdout.substr(0, 8), "out mine");
  EXPECT_EQ(out.stdout.find("QVN_HOST_ONLY"), std::string::npos);
  EXPECT_NE(out.stdout.find("ONLY=mine PATH=/usr/bin:/bin"), std::string::npos) << out.stdout;
}

TEST_F(ProcRun, NullStderrIsNotCollected) {
  ProcSpec job = shell("echo out; echo err >&2");
  job.null_stderr = true;
  const ProcOutput out = run(job);
  EXPECT_EQ(out.stdout, "out\n");
  EXPECT_EQ(out.stderr, "");
}

TEST_F(ProcRun, RunsInTheWorkingFolderAsLeaderOfItsOwnGroup) {
  test::TempDir dir;
  ProcSpec job = shell("pwd; ps -o pgid= -p $$ | tr -d ' '; echo $$");
  job.cwd = dir.str();
  const ProcOutput out = run(job);
  std::istringstream lines(out.stdout);
  std::string cwd, pgid, pid;
  lines >> cwd >> pgid >> pid;
  EXPECT_EQ(cwd, dir.str());
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

TEST_F(ProcRun, SpawnFailuresEndTheRunWithTheSystemError) {
  test::TempDir dir;
  const auto plain = dir.write("plain.sh", "#!/bin/sh\necho hi\n");  // not executable
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    int error;
  };
  const Case cases[] = {
      {"qvn-no-such-program", std::nullopt, ENOENT},
      {"/nonexistent/prog", std::nullopt, ENOENT},
      {"sh", (dir / "missing").string(), ENOENT},
      {plain.string(), std::nullopt, EACCES},
      {"", std::nullopt, ENOENT},
  };
  for (const Case& c : cases) {
    ProcSpec job = shell("true");
    job.program = c.program;
    job.cwd = c.cwd;
    const ProcOutput out = run(job);
    EXPECT_EQ(out.end, ProcEnd{ProcSpawnFailed{std::error_code(c.error, std::system_category())}}) << c.program;
    EXPECT_EQ(out.stdout, "");
    EXPECT_EQ(out.stderr, "");
  }
}

TEST_F(ProcRun, LooksTheProgramUpOnTheChildsPath) {
  test::TempDir dir;
  dir.write("bin/qvn-hello", "#!/bin/sh\necho hello from $0\n");
  ::chmod((dir / "bin/qvn-hello").c_str(), 0755);
  ProcSpec job;
  job.program = "qvn-hello";
  job.env = {{"PATH", "relative/bin:" + (dir / "bin").string() + ":/bin"}};
  job.timeout_ms = 10000;
  job.max_output = 1024;
  const ProcOutput out = run(job);
  EXPECT_EQ(out.end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(out.stdout, "hello from " + (dir / "bin/qvn-hello").string() + "\n");
}

TEST_F(ProcRun, TimeLimitKillsTheWholeGroup) {
  test::TempDir dir;
  const auto pidfile = dir / "bg.pid";
  const auto start = Clock::now();
  const ProcOutput out = run(shell("sleep 100 & echo $! > " + pidfile.string() + "; wait", 300));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(out.end, ProcEnd{ProcTimeout{}});
  const pid_t background = std::stoi(dir.read("bg.pid"));
  EXPECT_TRUE(test::process_ends_within(background, 2000));
}

TEST_F(ProcRun, ReapedShellWithOpenStreamsTimesOutWithItsCodeAndIsNotGroupKilled) {
  // The background sleep keeps stdout open after the shell exits; the shell has been reaped by
  // then, so its process id is no longer ours to signal and the group is left alone.
  const ProcOutput out = run(shell("sleep 30 & echo $!", 300));
  EXPECT_EQ(out.end, ProcEnd{ProcTimeout{0}});
  const pid_t background = std::stoi(out.stdout);
  EXPECT_FALSE(test::process_ends_within(background, 100));
  ::kill(background, SIGKILL);
  EXPECT_TRUE(test::process_ends_within(background, 2000));
}

TEST_F(ProcRun, OutputCapKillsTheGroupAndCutsOnACharacterBoundary) {
  test::TempDir dir;
  const auto pidfile = dir / "bg.pid";
  // 'a' then a stream of two-byte characters: a cap of 4 falls inside the second one.
  const ProcOutput small = run(shell("printf a; while :; do printf '\\303\\251'; done", 10000, 4));
  EXPECT_EQ(small.end, ProcEnd{ProcOverflow{}});
  EXPECT_EQ(small.stdout, "a\xC3\xA9");

  const ProcOutput big = run(shell("sleep 100 & echo $! > " + pidfile.string() + "; head -c 2097152 /dev/zero; wait",
                                   10000, 1 << 20));
  EXPECT_EQ(big.end, ProcEnd{ProcOverflow{}});
  EXPECT_EQ(big.stdout.size(), 1u << 20);
  EXPECT_TRUE(test::process_ends_within(std::stoi(dir.read("bg.pid")), 2000));
}

TEST_F(ProcRun, StdinIsAnOpenPipeUnlessNull) {
  ProcSpec job = shell("cat; echo done", 300);
  const auto start = Clock::now();
  EXPECT_EQ(run(job).end, ProcEnd{ProcTimeout{}});
  EXPECT_GE(Clock::now() - start, 300ms);

  job.null_stdin = true;
  const ProcOutput out = run(job);
  EXPECT_EQ(out.end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(out.stdout, "done\n");
}

TEST_F(ProcRun, ChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  test::TempDir dir;
  const auto marker = dir.write("qvn-inheritable-marker", "");
  // An inheritable descriptor of ours, an ignored SIGPIPE and a blocked SIGTERM must not reach it.
  const int fd = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  struct sigaction ignore {}, previous_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &previous_mask);

  const ProcOutput fds = run(shell("ls -l /proc/$$/fd"));
  const ProcOutput pipe = run(shell("yes | head -n 1"));
  const ProcOutput term_death = run(shell("kill -TERM $$; echo survived"));

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::close(fd);

  EXPECT_EQ(fds.stdout.find("qvn-inheritable-marker"), std::string::npos) << fds.stdout;
  EXPECT_EQ(pipe.end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(pipe.stdout, "y\n");
  EXPECT_EQ(pipe.stderr, "");
  EXPECT_EQ(term_death.end, ProcEnd{ProcNoCode{}});
}

TEST_F(ProcRun, AbandonedRunKillsAndReapsItsChild) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  test::run_async([]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await (proc::run(shell("sleep 100")) || timer.async_wait(asio::use_awaitable));
    co_return 0;
  }());
  EXPECT_LT(Clock::now() - start, 5s);
}

// A child killed but not gone within the wait is handed on to be reaped once it ends. Such a
// child is one the kernel holds, which a test cannot make; a child blocked on a pipe stands in.
TEST_F(ProcRun, AChildLeftToBeReapedIsReapedAlsoWhenNoThreadCanBeStarted) {
  struct Blocked {
    pid_t pid;
    UniqueFd pidfd;
    UniqueFd hold;  // the child ends once this closes
  };
  const auto start_child = [] {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[1]);
      char c;
      (void)!::read(ends[0], &c, 1);
      ::_exit(0);
    }
    ::close(ends[0]);
    return Blocked{pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), UniqueFd(ends[1])};
  };
  const auto ended = [](pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;  // leaves it a zombie
  };

  // A thread can be started: it reaps the child when it ends.
  Blocked waited = start_child();
  proc::reap_when_ended(std::move(waited.pidfd));
  waited.hold.reset();
  EXPECT_TRUE(test::eventually([] { return test::children_of_self().empty(); }));

  // None can: the program goes on, and the child is kept for the spawns that follow.
  Blocked kept = start_child();
  int refused = 0;
  const fault::ThreadStarter refuse = [&refused](std::function<void()>) -> std::thread {
    ++refused;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  proc::reap_when_ended(std::move(kept.pidfd), refuse);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(proc::kept_for_reaping(), 1u);
  EXPECT_EQ(run(shell("exit 0")).end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(proc::kept_for_reaping(), 1u) << "still running, so still kept";
  kept.hold.reset();
  ASSERT_TRUE(ended(kept.pid));
  EXPECT_EQ(test::children_of_self(), std::vector<pid_t>{kept.pid}) << "ended, not yet reaped";
  EXPECT_EQ(run(shell("exit 0")).end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(proc::kept_for_reaping(), 0u);
}

TEST(ProcSpawnHook, FirstInstallWins) {
  // The hook cell is set once per process, so this runs in a process of its own. The hook's
  // child action is visible as the umask the program starts with.
  EXPECT_EXIT(
      {
        const bool first = proc::set_spawn_hook([](Command& c) { c.child_actions.push_back([] { ::umask(077); }); });
        const bool second = proc::set_spawn_hook([](Command& c) { c.child_actions.push_back([] { ::umask(0); }); });
        const bool in_force = run(shell("umask")).stdout == "0077\n";
        std::exit(first && !second && in_force && test::children_of_self().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The child of the test below: exits 0 when the descriptors arrived as they should.
[[noreturn]] void run_with_passed_fds() {
  proc::set_spawn_hook([](Command& c) {
    c.child_actions.push_back([] { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); });
  });
  test::TempDir dir;
  const int first = ::open(dir.write("passed-first", "").c_str(), O_RDONLY | O_CLOEXEC);
  const int second = ::open(dir.write("passed-second", "").c_str(), O_RDONLY | O_CLOEXEC);
  const int other = ::open(dir.write("not-passed", "").c_str(), O_RDONLY);
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "readlink /proc/$$/fd/3 /proc/$$/fd/4; ls /proc/$$/fd | tr '\\n' ' '"};
  command.out = Stdio::Pipe;
  command.pass_fds = {second, first};  // given in this order
  auto spawned = proc::spawn(std::move(command));
  if (!std::holds_alternative<Child>(spawned)) std::exit(2);
  const UniqueFd out = std::get<Child>(spawned).take_stdout();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(other);
  const std::string expected = dir.str() + "/passed-second\n" + dir.str() + "/passed-first\n0 1 2 3 4 ";
  std::exit(text == expected ? 0 : (std::fprintf(stderr, "%s", text.c_str()), 1));
}

// Descriptors given to the program arrive as 3, 4, ... in order, whatever their numbers here, and
// even under a hook that marks every descriptor above the standard streams close-on-exec.
TEST(ProcSpawnPassedFds, ArriveInOrderAndAloneAboveTheStandardStreams) {
  EXPECT_EXIT(run_with_passed_fds(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcExitStatus, FollowsTheWaitStatus) {
  struct Case {
    WaitResult wait;
    std::optional<std::int32_t> code;
  };
  const Case cases[] = {
      {0, 0},
      {3 << 8, 3},
      {255 << 8, 255},
      {SIGKILL, std::nullopt},
      {SIGSEGV | 0x80, std::nullopt},
      {std::make_error_code(std::errc::no_child_process), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proc::exit_code(c.wait), c.code);
    EXPECT_EQ(proc::exit_end(c.wait), c.code ? ProcEnd{ProcExit{*c.code}} : ProcEnd{ProcNoCode{}});
  }
}

TEST(ProcCut, NeverSplitsACharacter) {
  struct Case {
    std::string bytes;
    std::uint64_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},                          // inside a two-byte character
      {"a\xE2\x82\xAC", 3, "a"},                      // inside a three-byte character
      {"\xF0\x9F\x98\x80z", 3, ""},                   // inside a four-byte one at the start
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},   // right after it
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},  // runs of continuation bytes cut at the cap
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proc::cut_at_char_boundary(c.bytes, c.max), c.cut) << c.bytes << " " << c.max;
}

TEST(ProcPipe, TextReplacesInvalidBytesAfterTheCut) {
  Pipe pipe;
  pipe.buf = "ok\xFF\xC3\xA9\xC3";
  EXPECT_EQ(pipe.text(100), "ok\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(pipe.text(4), "ok\xEF\xBF\xBD");  // the cut drops the split character
}

}  // namespace
}  // namespace qvn
