// Attacks on the folder scope driven through the core as the connection drives it: the working
// folder, a code-navigation start path, the connected folder itself and the worktree clean-up
// are swapped for links out of the folder while requests run. Races are exchanges of a real
// folder and a link with renameat2(RENAME_EXCHANGE), each run for a bounded time. Every case
// runs as root and again as the unprivileged user nobody.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "base/json.hpp"
#include "core/core.hpp"
#include "core/exec/worktree.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/on_strand.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kRaceBudget{300};
const std::string kInside = "inside\n";
const std::string kOutside = "OUTSIDE\n";

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A connected folder "root" holding a real folder "sub" and a link "swap" to a folder "outside"
// beside it; both folders hold "f.txt" (with different texts) and only the outside one holds
// "only-outside.txt".
class ScopeEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("root/sub/f.txt", kInside);
    dir.write("root/top.txt", kInside);
    dir.write("outside/f.txt", kOutside);
    dir.write("outside/top.txt", kOutside);
    dir.write("outside/only-outside.txt", kOutside);
    dir.write("outside/victim", kOutside);
    fs::create_symlink(dir / "outside", root() / "swap");
  }

  fs::path root() const { return dir / "root"; }
  fs::path outside() const { return dir / "outside"; }

  BridgeCore make_core() {
    auto core = BridgeCore::create({root().string()}, pool);
    EXPECT_TRUE(core) << core.error();
    return std::move(*core);
  }

  BridgeResult dispatch(const BridgeCore& core, const Value& fields) {
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    return io.run(test::on_strand(core.dispatch(msg)));
  }

  test::TempDir dir;
  test::IoRunner io;
  BlockingPool pool;
};

TEST_F(ScopeEscape, WorkingFolderSwappedForALinkNeverLeadsOutside) {
  const BridgeCore core = make_core();
  test::SwapRace race(root() / "sub", root() / "swap");
  const auto read = test::for_a_while(kRaceBudget, [&] {
    const BridgeResult r = dispatch(core, {{"kind", "read"}, {"folder", "sub"}, {"path", "f.txt"}});
    EXPECT_TRUE(!r.ok || r.content == kInside) << "read outside: " << r.content.value_or("");
    return !r.ok || r.content == kInside;
  });
  test::for_a_while(kRaceBudget, [&] {
    dispatch(core, {{"kind", "write"}, {"folder", "sub"}, {"path", "w.txt"}, {"contentB64", "eA=="}});
    dispatch(core, {{"kind", "write"}, {"folder", "sub"}, {"path", "d/w.txt"}, {"contentB64", "eA=="}});
    return !fs::exists(outside() / "w.txt") && !fs::exists(outside() / "d");
  });
  EXPECT_FALSE(fs::exists(outside() / "w.txt"));
  EXPECT_FALSE(fs::exists(outside() / "d"));
  for (const char* kind : {"listAll", "list"}) {
    test::for_a_while(kRaceBudget, [&] {
      const BridgeResult r = dispatch(core, {{"kind", kind}, {"folder", "sub"}});
      const bool leaked = r.ok && r.entries && contains(*r.entries, "only-outside.txt");
      EXPECT_FALSE(leaked) << kind << " listed outside";
      return !leaked;
    });
  }
  test::for_a_while(kRaceBudget, [&] {
    std::ofstream(root() / "sub/victim") << "x";
    std::ofstream(root() / "swap/victim") << "x";  // whichever of the two is the real folder now
    dispatch(core, {{"kind", "delete"}, {"folder", "sub"}, {"path", "victim"}});
    return fs::exists(outside() / "victim");
  });
  EXPECT_TRUE(fs::exists(outside() / "victim"));
  EXPECT_GT(race.swaps(), 0u);
  EXPECT_GT(read, 1u);
}

TEST_F(ScopeEscape, CodeNavStartSwappedForALinkFindsNothingOutside) {
  const BridgeCore core = make_core();
  dir.write("root/start-file", kInside);
  fs::create_symlink(outside() / "f.txt", root() / "file-link");
  test::SwapRace folders(root() / "sub", root() / "swap");
  test::SwapRace files(root() / "start-file", root() / "file-link");
  test::for_a_while(milliseconds(2 * kRaceBudget.count()), [&] {
    bool clean = true;
    for (const char* start : {"sub", "start-file"}) {
      const BridgeResult r =
          dispatch(core, {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "OUTSIDE"}, {"path", start}});
      const auto* nav = r.output ? std::get_if<ToolOutput::CodeNav>(&r.output->value) : nullptr;
      const auto* lines = nav != nullptr ? std::get_if<std::vector<std::string>>(&nav->result.found) : nullptr;
      const bool leaked = lines != nullptr && !lines->empty();
      EXPECT_FALSE(leaked) << "grep below " << start << " matched outside";
      clean = clean && !leaked;
    }
    return clean;
  });
  EXPECT_GT(folders.swaps(), 0u);
}

TEST_F(ScopeEscape, ConnectedFolderRenamedAndReplacedKeepsServingTheOriginal) {
  const BridgeCore core = make_core();
  fs::rename(root(), dir / "moved");
  fs::create_directory_symlink(outside(), root());
  const BridgeResult read = dispatch(core, {{"kind", "read"}, {"path", "top.txt"}});
  ASSERT_TRUE(read.ok) << read.error.value_or("");
  EXPECT_EQ(read.content, kInside);
  EXPECT_TRUE(dispatch(core, {{"kind", "write"}, {"path", "new.txt"}}).ok);
  EXPECT_TRUE(fs::exists(dir / "moved/new.txt"));
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));
  const BridgeResult all = dispatch(core, {{"kind", "listAll"}});
  ASSERT_TRUE(all.ok);
  EXPECT_FALSE(contains(*all.entries, "only-outside.txt"));
  EXPECT_TRUE(contains(*all.entries, "sub/f.txt"));
  const BridgeResult sub = dispatch(core, {{"kind", "read"}, {"folder", "sub"}, {"path", "f.txt"}});
  EXPECT_EQ(sub.content, kInside);
  EXPECT_TRUE(dispatch(core, {{"kind", "delete"}, {"path", "top.txt"}}).ok);
  EXPECT_TRUE(fs::exists(outside() / "top.txt"));
}

// A failed `worktree add` cleans the task folder up; meanwhile the worktrees folder flips between
// an empty folder and a link to a folder outside holding a folder of the task's name.
TEST_F(ScopeEscape, WorktreeCleanUpNeverDeletesThroughALink) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  test::make_repo(root(), home);
  test::run_git(root(), "add -A", home);
  test::run_git(root(), "commit -q -m files", home);
  const std::string task = "task-0001-alpha";
  // The branch exists already, so `git worktree add -b` fails and the clean-up runs.
  test::run_git(root(), "branch " + worktree::branch_of(task), home);
  fs::create_directories(root() / ".quorvane/worktrees");
  fs::create_directories(root() / ".quorvane/flip");
  dir.write("outside/" + task + "/keep", kOutside);
  fs::remove(root() / ".quorvane/flip");
  fs::create_directory_symlink(outside(), root() / ".quorvane/flip");

  ExecHost host;
  host.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  host.home = home.string();
  host.sandbox = false;
  auto made = BridgeCore::create({root().string()}, pool);
  ASSERT_TRUE(made) << made.error();
  const BridgeCore core = std::move(*made).with_exec_host(host);
  test::SwapRace race(root() / ".quorvane/worktrees", root() / ".quorvane/flip");
  test::for_a_while(milliseconds(4 * kRaceBudget.count()), [&] {
    dispatch(core, {{"kind", "worktree"}, {"op", "add"}, {"taskId", task}});
    return fs::exists(outside() / task / "keep");
  });
  EXPECT_TRUE(fs::exists(outside() / task / "keep"));
}

TEST(ScopeEscapeUnprivileged, EveryCaseHoldsForAnOrdinaryUser) {
  const auto rerun = test::rerun_unprivileged("ScopeEscape.*");
  if (!rerun) GTEST_SKIP() << "already unprivileged";
  EXPECT_EQ(rerun->status, 0) << rerun->output;
}

}  // namespace
}  // namespace qvn
