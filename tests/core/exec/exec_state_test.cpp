/*
 * Tests the state behind command execution: approved ids, the prepared tool profile with its read
 * scope, and the resolved search path. Scripts take the parts of login shell, mise and launcher
 * and log their calls in a temp home, so the tests can count runs as well as compare results. With
 * the sandbox on, the profile has to be set before the path is resolved, or mise is left out. A
 * resolved path is reused until the cache is cleared.
 */
#include "core/exec/exec_state.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/children.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

ExecHost host_with(bool sandbox, std::function<void()> changed = {}) {
  ExecHost host;
  host.sandbox = sandbox;
  host.approvals_changed = std::move(changed);
  return host;
}

TEST(ExecState, ApprovalsTellTheHostWhenTheyChange) {
  int calls = 0;
  ExecState state(host_with(true, [&] { ++calls; }));
  state.clear();
  EXPECT_EQ(calls, 1);  // even with nothing approved
  // The repeated approval of t1 still calls the host, so one clear and three approvals make 4
  // calls, though just two ids are stored. Revoking an unknown id makes no call.
  state.approve("t1");
  state.approve("t1");
  state.approve("t2");
  EXPECT_EQ(state.auto_approved_count(), 2u);
  EXPECT_TRUE(state.is_approved("t1"));
  EXPECT_EQ(calls, 4);
  state.revoke("unknown");
  EXPECT_EQ(calls, 4);
  state.revoke("t1");
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(state.is_approved("t1"));
  state.clear();
  EXPECT_EQ(state.auto_approved_count(), 0u);
  EXPECT_EQ(calls, 6);

  ExecState silent(host_with(true));  // no callback given
  silent.approve("t");
  silent.clear();
  EXPECT_EQ(silent.auto_approved_count(), 0u);
}

TEST(ExecState, ToolSandboxFollowsTheSwitchAndThePreparedProfile) {
  const ReadScope scope{"/home/u", {"/home/u/.npm"}, {"/home/u/.gitconfig"}};
  struct Case {
    bool sandbox;
    bool prepared;
    ToolSandbox expected;
    std::optional<ReadScope> reach;
  };
  // A sandbox that is switched on without a profile gives Failed rather than Off, so the two
  // cannot be confused. With the switch off, a prepared profile and scope have no effect.
  const Case cases[] = {
      {true, false, ToolSandboxFailed{}, std::nullopt},
      {true, true, ToolSandboxProfile{"(tool)"}, scope},
      {false, false, ToolSandboxOff{}, std::nullopt},
      {false, true, ToolSandboxOff{}, std::nullopt},
  };
  for (const Case& c : cases) {
    ExecState state(host_with(c.sandbox));
    EXPECT_EQ(state.git_paths(), std::nullopt);
    EXPECT_TRUE(state.protect_paths().empty());
    if (c.prepared) {
      state.set_tool_profile("(tool)");
      state.set_tool_scope(scope);
    }
    EXPECT_EQ(state.tool_sandbox(), c.expected);
    EXPECT_EQ(state.tool_reach(), c.reach);
  }
}

// A home folder with a fake login shell and a fake mise on the login PATH; each records its calls.
class ExecPathResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script exits with 9 unless it gets exactly the expected probe command. The short sleep
    // keeps the probe open so that concurrent callers overlap, and the spaces around the printed
    // path test the trimming.
    write_tool("shell",
               "[ \"$1\" = -lc ] && [ \"$2\" = 'echo -n \"$PATH\"' ] || exit 9\n"
               "echo \"$PWD $ZDOTDIR\" >> \"$HOME/shell-calls\"\n"
               "sleep 0.2\n"
               "printf '  " + bin() + ":/usr/bin:/bin\\n'\n");
    write_tool("bin/mise",
               "[ \"$1\" = bin-paths ] || exit 9\n"
               "echo \"$PWD\" >> \"$HOME/mise-calls\"\n"
               "printf '/mise/a\\n/mise/b:/usr/bin\\n'\n");
    // The launcher's second argument is the profile. After shift 2 just the real command is left,
    // and exec runs it in place of the script.
    write_tool("launcher", "echo \"$2\" >> \"$HOME/launcher-calls\"\nshift 2\nexec \"$@\"\n");
  }
  // A probe that was started but not waited for would still be listed as a child and fail the
  // test.
  void TearDown() override { EXPECT_TRUE(test::children_of_self().empty()); }

  std::string bin() const { return (home_ / "bin").string(); }
  void write_tool(const std::string& rel, const std::string& body) {
    fs::permissions(home_.write(rel, "#!/bin/sh\n" + body), fs::perms::owner_all);
  }
  int calls(const std::string& log) const {
    std::ifstream in(home_ / log);
    // Each call of a script adds one line to its log. If the log is missing, the loop ends at once
    // and the count is 0.
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  ExecHost host(bool sandbox, std::uint8_t platform = 0) const {
    ExecHost h;
    // The order matters: a test below replaces SHELL through env[1]. The relative entry in PATH is
    // there to be dropped.
    h.env = {{"HOME", home_.str()}, {"SHELL", (home_ / "shell").string()}, {"PATH", "/host/bin:rel"},
             {"ZDOTDIR", "/zdot"}};
    h.home = home_.str();
    h.sandbox = sandbox;
    h.platform = platform;
    return h;
  }
  std::string fixed() const {
    return "/host/bin:/opt/homebrew/bin:/usr/local/bin:" + home_.str() + "/.local/bin:" + home_.str() +
           "/.local/share/mise/shims";
  }

  test::TempDir home_;
  test::TempDir folder_;
};

TEST_F(ExecPathResolution, MergesLoginShellAndMiseOutputs) {
  ExecState state(host(false));
  const std::string path = test::run_async(state.exec_path(folder_.str()));
  // The list from mise comes first and already holds /usr/bin, so the login shell adds just its
  // own bin folder and /bin.
  EXPECT_EQ(path, "/mise/a:/mise/b:/usr/bin:" + bin() + ":/bin:" + fixed());
  // The login shell runs in the home folder with the probe extras; mise in the connected folder.
  EXPECT_EQ(home_.read("shell-calls"), home_.str() + " /zdot\n");
  EXPECT_EQ(home_.read("mise-calls"), folder_.str() + "\n");

  // Cached until the next preparation empties it.
  EXPECT_EQ(test::run_async(state.exec_path(std::nullopt)), path);
  EXPECT_EQ(calls("shell-calls"), 1);
  // The lambda object lives until run_async returns, so its captured reference to state stays
  // valid while the coroutine runs.
  test::run_async([&]() -> boost::asio::awaitable<int> {
    co_await state.clear_path_cache();
    co_return 0;
  }());
  EXPECT_EQ(test::run_async(state.exec_path(std::nullopt)), path);
  EXPECT_EQ(calls("shell-calls"), 2);
  EXPECT_EQ(home_.read("mise-calls"), folder_.str() + "\n" + home_.str() + "\n");
}

TEST_F(ExecPathResolution, MiseRunsUnderTheToolProfileOrNotAtAll) {
  ExecState boxed(host(true), (home_ / "launcher").string());
  boxed.set_tool_profile("(tool profile)");
  const ToolEnv env = test::run_async(boxed.tool_env(folder_.str()));
  EXPECT_EQ(env.path, "/mise/a:/mise/b:/usr/bin:" + bin() + ":/bin:" + fixed());
  EXPECT_EQ(home_.read("launcher-calls"), "(tool profile)\n");
  EXPECT_EQ(env.sandbox, ToolSandbox{ToolSandboxProfile{"(tool profile)"}});
  EXPECT_EQ(env.launcher, (home_ / "launcher").string());
  EXPECT_EQ(env.env, host(true).env);

  // Sandbox on but no profile: no mise probe, the login merge alone.
  ExecState unprepared(host(true), (home_ / "launcher").string());
  // The path now starts with the entries of the login shell. The counts below stay at 1 from the
  // first state, so no probe was started outside the launcher.
  EXPECT_EQ(test::run_async(unprepared.exec_path(folder_.str())), bin() + ":/usr/bin:/bin:" + fixed());
  EXPECT_EQ(calls("mise-calls"), 1);
  EXPECT_EQ(calls("launcher-calls"), 1);
}

TEST_F(ExecPathResolution, FailedProbesLeaveTheHostPathAndFixedEntries) {
  ExecHost broken = host(false);
  broken.env[1].second = "/nonexistent/shell";
  broken.env.emplace_back("SHELL", (home_ / "shell").string());  // only the first SHELL counts
  ExecState state(std::move(broken));
  EXPECT_EQ(test::run_async(state.exec_path(std::nullopt)), fixed());
  EXPECT_EQ(calls("shell-calls"), 0);
}

TEST_F(ExecPathResolution, WindowsTakesTheHostPathWithoutProbes) {
  ExecHost windows = host(false, kPlatformWindows);
  // An empty PATH is passed over in favour of the one spelled Path, and its value is returned
  // without the fixed folders.
  windows.env = {{"PATH", ""}, {"Path", "C:\\bin;D:\\tools"}};
  ExecState state(std::move(windows));
  EXPECT_EQ(test::run_async(state.exec_path(std::nullopt)), "C:\\bin;D:\\tools");
  EXPECT_EQ(calls("shell-calls"), 0);
}

TEST_F(ExecPathResolution, ConcurrentCallersShareOneResolution) {
  ExecState state(host(false));
  boost::asio::io_context io;
  std::vector<std::string> results;
  std::mutex results_lock;
  for (int i = 0; i < 4; ++i) {
    // All four coroutines are queued before a thread runs them. Two threads then drive the loop,
    // so completion handlers can run at the same time and the shared vector needs the lock.
    boost::asio::co_spawn(io, state.exec_path(folder_.str()), [&](std::exception_ptr e, std::string path) {
      ASSERT_FALSE(e);
      std::lock_guard lock(results_lock);
      results.push_back(std::move(path));
    });
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  ASSERT_EQ(results.size(), 4u);
  for (const std::string& path : results) EXPECT_EQ(path, results.front());
  // One line in each log shows that the other three callers waited for the first resolution
  // instead of starting their own.
  EXPECT_EQ(calls("shell-calls"), 1);
  EXPECT_EQ(calls("mise-calls"), 1);
}

}  // namespace
}  // namespace qvn
