/*
 * These tests run ExecState::prepare against real git repositories in a temporary folder and check
 * what it stores: git paths, protected paths, the two profiles, the read scope, and which git
 * probes it ran. The fixture builds a home folder with a chained git configuration, host()
 * describes it as the environment, and prepare() completes one preparation through a ProbeLog
 * runner. Later tests repeat or overlap preparations on a single ExecState, so they depend on the
 * order in which those start and finish.
 */
#include "core/exec/prepare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/notify.hpp"
#include "core/exec/exec_state.hpp"
#include "core/exec/sandbox.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/on_strand.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using std::nullopt;

// Runs every child for real and remembers what it ran: whether through the launcher, and the git
// subcommand words after the switched-off hooks.
class ProbeLog {
 public:
  // The returned runner keeps a pointer to this log, so the log must outlive each preparation that
  // was handed it.
  ProcRunner runner() {
    return [this](ProcSpec job) -> boost::asio::awaitable<ProcOutput> {
      // Recording has to come first: the next line moves the job away.
      record(job);
      co_return co_await proc::run(std::move(job));
    };
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void record(const ProcSpec& job) {
    const auto quiet = std::find(job.args.begin(), job.args.end(), "core.hooksPath=/dev/null");
    std::string line = job.program == sandbox::launcher_path() ? "sandboxed" : job.program;
    // When the hooks argument is absent, the loop starts at the end and the line holds just the
    // program.
    for (auto it = quiet == job.args.end() ? quiet : quiet + 1; it != job.args.end(); ++it)
      line += " " + *it;
    std::lock_guard lock(mutex_);
    // Cuts at the first argument that starts with a slash, so temporary paths stay out of the
    // expectations: "git config --file /tmp/x" is kept as "git config --file". Without such an
    // argument, find returns npos and the whole line stays.
    commands_.push_back(line.substr(0, line.find(" /")));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// The expected command tails start with a space because they are appended to "git" or "sandboxed".
const std::string kRevParse = " rev-parse --absolute-git-dir --path-format=absolute --git-common-dir --show-toplevel";
const std::string kWorktree = " config --file";
const std::string kListing = " config --includes --show-origin --list -z";

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git expands the tilde from HOME, which host() points at this folder, so the chain runs from
    // .gitconfig to extra.gitconfig to attributes without touching the real user's configuration.
    dir.write("home/.gitconfig", "[include]\n\tpath = ~/extra.gitconfig\n");
    dir.write("home/extra.gitconfig", "[core]\n\tattributesfile = ~/attributes\n");
    dir.write("home/attributes", "*.bin binary\n");
    fs::create_directories(dir / "home/tools/mise");
    fs::create_directories(root);
  }

  ExecHost host(bool sandbox) const {
    ExecHost h;
    // SHELL names a file that exists only in the test that writes it.
    h.env = {{"HOME", home.string()},
             {"PATH", "/usr/bin:/bin"},
             {"SHELL", (dir / "shell").string()},
             {"MISE_DATA_DIR", (home / "tools/mise").string()}};
    h.home = home.string();
    h.sandbox = sandbox;
    return h;
  }

  // Reads root at the time of the call, so a test may point root elsewhere first.
  void prepare(ExecState& state, ProbeLog& log, std::uint64_t fs_timeout_ms = 15000) {
    io.run(test::on_strand(state.prepare(root.string(), FsGate(pool, 4, fs_timeout_ms), log.runner())));
  }

  void repo(const fs::path& at) { test::make_repo(at, home); }

  // Returns the text from the first match up to the newline, or an empty string when there is no
  // profile or no match. If no newline follows, the length computed from npos still exceeds what
  // is left, so substr takes the rest.
  static std::string line_of(const std::optional<std::string>& profile, std::string_view start) {
    if (!profile) return {};
    const std::size_t at = profile->find(start);
    if (at == std::string::npos) return {};
    return profile->substr(at, profile->find('\n', at) - at);
  }

  // Must be declared before home and root, whose initialisers use it.
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = dir / "proj";
  test::IoRunner io;
  BlockingPool pool;
};

TEST_F(PrepareTest, SandboxOnFillsEverySlotFromARealRepository) {
  repo(root);
  ExecState state(host(true));
  ProbeLog log;
  prepare(state, log);

  const GitPaths git{(root / ".git").string(), (root / ".git").string()};
  EXPECT_EQ(state.git_paths(), git);
  EXPECT_EQ(state.protect_paths(), std::vector{git});
  // Every probe ran under the probe profile, the configuration listing included.
  EXPECT_EQ(log.commands(), (std::vector<std::string>{"sandboxed" + kRevParse, "sandboxed" + kWorktree,
                                                      "sandboxed" + kListing}));

  const auto exec = state.exec_profile();
  ASSERT_TRUE(exec);
  // The newline in the pattern pins the end of the rule: the git folder is the last path it makes
  // writable.
  EXPECT_NE(exec->find("(allow file-write* (subpath \"" + git.git_dir + "\"))\n"), std::string::npos);
  EXPECT_NE(exec->find("(deny file-write* (subpath \"" + git.git_dir + "/hooks\")"), std::string::npos);
  const ToolSandbox tool = state.tool_sandbox();
  ASSERT_TRUE(std::holds_alternative<ToolSandboxProfile>(tool));
  // What git reads (the included file found through the real listing, and the file it names)
  // and the version-manager folder of the environment are readable by tools.
  const std::string reads = line_of(std::get<ToolSandboxProfile>(tool).profile, "(allow file-read* (subpath");
  // Single files are expected as literal entries, while the tool folder below is expected as a
  // subpath.
  for (const fs::path& p : {home / "extra.gitconfig", home / "attributes"})
    EXPECT_NE(reads.find("(literal \"" + p.string() + "\")"), std::string::npos) << p;
  EXPECT_NE(reads.find("(subpath \"" + (home / "tools/mise").string() + "\")"), std::string::npos);
  const auto scope = state.tool_reach();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->home, home.string());
}

TEST_F(PrepareTest, FolderBelowTheTopLevelOpensTheTopLevelForReading) {
  const fs::path top = dir / "top";
  repo(top);
  root = top / "pkg";
  fs::create_directories(root);
  ExecState state(host(true));
  ProbeLog log;
  prepare(state, log);
  EXPECT_EQ(state.git_paths(), (GitPaths{(top / ".git").string(), (top / ".git").string()}));
  // The whole line is compared, so order counts: the working folder, the git folder once even
  // though both git paths name it, then the top level.
  EXPECT_EQ(line_of(state.exec_profile(), "(allow file-read* "),
            "(allow file-read* (subpath \"" + root.string() + "\") (subpath \"" + (top / ".git").string() +
                "\") (subpath \"" + top.string() + "\"))");
}

TEST_F(PrepareTest, WhatEachSettingLeavesInTheSlots) {
  struct Case {
    const char* what;
    bool sandbox;
    bool repository;
    bool home_exists;
    // Whether git_paths should be filled. It equals repository in each row here.
    bool trusted;
    bool profiles;
    std::vector<std::string> commands;
  };
  // Without a repository only the first probe runs. The configuration listing needs both a
  // repository and the sandbox, and it still runs in the last row, where no profile results.
  const Case cases[] = {
      {"sandbox off: git paths only, no configuration listing", false, true, true, true, false,
       {"git" + kRevParse, "git" + kWorktree}},
      {"no repository, sandbox on: profiles without git paths", true, false, true, false, true,
       {"sandboxed" + kRevParse}},
      {"no repository, sandbox off", false, false, true, false, false, {"git" + kRevParse}},
      {"home folder without a real path: no profiles", true, true, false, true, false,
       {"sandboxed" + kRevParse, "sandboxed" + kWorktree, "sandboxed" + kListing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir scratch;
    root = scratch / "proj";
    if (c.repository) {
      repo(root);
    } else {
      fs::create_directories(root);
    }
    ExecHost h = host(c.sandbox);
    // Only the home field changes. HOME in the environment still names the real folder, so git
    // works as usual and the missing profiles come from this field alone.
    if (!c.home_exists) h.home = (scratch / "no-home").string();
    ExecState state(std::move(h));
    // Whatever an earlier preparation stored is replaced.
    state.set_exec_profile("(old)");
    state.set_tool_profile("(old)");
    state.set_tool_scope(ReadScope{"/old", {}, {}});
    state.set_git_paths(GitPaths{"/old", "/old"});
    state.set_protected({GitPaths{"/old", "/old"}});

    ProbeLog log;
    prepare(state, log);
    const GitPaths git{(root / ".git").string(), (root / ".git").string()};
    EXPECT_EQ(state.git_paths(), c.trusted ? std::optional(git) : nullopt);
    EXPECT_EQ(state.protect_paths(), c.repository ? std::vector{git} : std::vector<GitPaths>{});
    EXPECT_EQ(state.exec_profile().has_value(), c.profiles);
    // Index 1 is expected with profiles, 2 when the sandbox is on but no profile could be made,
    // and 0 when it is off.
    EXPECT_EQ(state.tool_sandbox().index(), c.profiles ? 1u : (c.sandbox ? 2u : 0u));
    EXPECT_EQ(state.tool_reach().has_value(), c.profiles);
    if (c.profiles) {
      EXPECT_EQ(state.exec_profile()->find("(deny file-write* (subpath"), std::string::npos);
    }
    EXPECT_EQ(log.commands(), c.commands);
  }
}

TEST_F(PrepareTest, ARepositoryDeletedBeforeAReconnectionLeavesNothingBehind) {
  repo(root);
  ExecState state(host(true));
  ProbeLog log;
  prepare(state, log);
  // Proves the first preparation stored something; otherwise the empty slots checked below would
  // show nothing.
  ASSERT_TRUE(state.git_paths());
  fs::remove_all(root / ".git");
  prepare(state, log);
  EXPECT_EQ(state.git_paths(), nullopt);
  EXPECT_TRUE(state.protect_paths().empty());
  EXPECT_EQ(line_of(state.exec_profile(), "(allow file-read* "),
            "(allow file-read* (subpath \"" + root.string() + "\"))");
}

TEST_F(PrepareTest, ZeroFileSystemTimeoutLeavesEmptySlotsAndStillReturns) {
  repo(root);
  ExecState state(host(true));
  state.set_exec_profile("(old)");
  state.set_git_paths(GitPaths{"/old", "/old"});
  state.set_protected({GitPaths{"/old", "/old"}});
  ProbeLog log;
  // On one thread the gate's first look comes before any gated work can have run.
  test::run_async([&]() -> boost::asio::awaitable<int> {
    co_await state.prepare(root.string(), FsGate(pool, 4, 0), log.runner());
    co_return 0;
  }());
  EXPECT_EQ(state.git_paths(), nullopt);
  EXPECT_TRUE(state.protect_paths().empty());
  EXPECT_EQ(state.exec_profile(), nullopt);
  // With the sandbox on, a preparation that ran out of time must show as failed, which is distinct
  // from the sandbox being off.
  EXPECT_EQ(state.tool_sandbox(), ToolSandbox{ToolSandboxFailed{}});
  // No trust, so no configuration listing.
  EXPECT_EQ(log.commands(), (std::vector<std::string>{"sandboxed" + kRevParse, "sandboxed" + kWorktree}));
}

TEST_F(PrepareTest, ThePathIsResolvedAgainAfterAPreparation) {
  dir.write("shell", "#!/bin/sh\necho x >> '" + (dir / "shell-calls").string() + "'\nprintf /login/bin\n");
  fs::permissions(dir / "shell", fs::perms::owner_all);
  const auto calls = [&] {
    std::ifstream in(dir / "shell-calls");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  ExecState state(host(false));
  ProbeLog log;
  const std::string path = io.run(test::on_strand(state.exec_path(root.string())));
  EXPECT_TRUE(path.starts_with("/login/bin:")) << path;
  io.run(test::on_strand(state.exec_path(root.string())));
  // The second lookup reused the first result.
  EXPECT_EQ(calls(), 1);
  prepare(state, log);
  EXPECT_EQ(io.run(test::on_strand(state.exec_path(root.string()))), path);
  // One more shell run across the preparation and the lookup after it: the stored path was not
  // carried over.
  EXPECT_EQ(calls(), 2);
}

TEST_F(PrepareTest, AnOvertakenPreparationStoresNothing) {
  repo(root);
  ExecState state(host(false));
  // The first preparation's probes wait until the test lets them go.
  auto entered = std::make_shared<std::promise<void>>();
  // Lets only the first probe fulfil the promise, since a second set_value would throw.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<Notify>();
  // Read before the preparation starts, so each held probe waits for a change from this same
  // value, however late its wait begins.
  const std::uint64_t before = release->epoch();
  ProcRunner held = [entered, fired, release, before](ProcSpec job) -> boost::asio::awaitable<ProcOutput> {
    if (!fired->exchange(true)) entered->set_value();
    co_await release->wait(before);
    co_return co_await proc::run(std::move(job));
  };
  auto first = io.spawn(test::on_strand(state.prepare(root.string(), FsGate(pool, 4, 15000), held)));
  // Makes sure the first preparation is already inside a probe before the next one starts;
  // otherwise the two could begin in the opposite order.
  entered->get_future().wait();

  ProbeLog log;
  prepare(state, log);  // the newer attempt
  const GitPaths git{(root / ".git").string(), (root / ".git").string()};
  ASSERT_EQ(state.git_paths(), git);

  // The repository goes away; the older preparation now finds nothing, but must not store it.
  fs::remove_all(root / ".git");
  release->notify_all();
  // Waits until the older preparation has finished, so the checks below come after its last chance
  // to store.
  first.get();
  // The folder is gone from disk by now, so these values can only be the ones the newer
  // preparation stored.
  EXPECT_EQ(state.git_paths(), git);
  EXPECT_EQ(state.protect_paths(), std::vector{git});
}

}  // namespace
}  // namespace qvn
