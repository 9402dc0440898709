/*
 * Sends add, diff and remove requests through a BridgeCore to real git repositories in a temporary
 * folder, then checks both the JSON answer and what is left on disk. The fixture commits a small
 * repository, make_core connects a core to it or to a subfolder, and op wraps a name and task id
 * into a message and waits for the result. Operations share state through the repository: add
 * leaves a worktree, a branch and a base file that later requests act on. The tests at the end
 * call the exclude and write helpers directly, with links in their way.
 */
#include "core/exec/worktree.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "base/unique_fd.hpp"
#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/js/js_text.hpp"
#include "support/child_process.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/on_strand.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

// The branch name keeps only the first eight characters of the id, here "task-000", so other ids
// with the same beginning map to the same branch.
const std::string kTask = "task-0001-alpha";
// Relative to the connected or requested folder, which need not be the top of the repository.
const std::string kTaskRel = ".quorvane/worktrees/" + kTask;
const std::string kBranch = "qvn-task/task-000";
const std::string kRepoChanged(worktree::kRepoChanged);

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A repository with a committed file and ignore rules, and a core for it with git running
// unsandboxed (or sandboxed without a profile, when asked).
class WorktreeTest : public ::testing::Test {
 public:
  // The home folder must exist first, because the git commands that follow run with it as HOME.
  void SetUp() override {
    fs::create_directories(home);
    test::make_repo(repo, home);
    fs::create_directories(repo / "a/b");
    std::ofstream(repo / "a/b/file.txt") << "one\n";
    // The rules cover both kinds of ignored content that remove tells apart: node_modules/ can be
    // regenerated and may be deleted, while *.log and cache/ may hold something worth keeping.
    std::ofstream(repo / ".gitignore") << "node_modules/\n*.log\ncache/\n";
    git("add -A");
    git("commit -q -m files");
  }

  ExecHost host(bool sandbox = false) const {
    ExecHost h;
    h.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    h.home = home.string();
    h.sandbox = sandbox;
    return h;
  }

  // Without trusted paths a core works when its root is the top of the repository; for a subfolder
  // root the paths must be given, or requests answer kNotRepo.
  BridgeCore make_core(const fs::path& root, bool sandbox = false, std::optional<GitPaths> trusted = {}) {
    auto core = BridgeCore::create({root.string()}, pool);
    EXPECT_TRUE(core) << core.error();
    BridgeCore ready = std::move(*core).with_exec_host(host(sandbox));
    // Set before the core is handed out, so no request can run without them.
    ready.exec()->set_git_paths(std::move(trusted));
    return ready;
  }

  BridgeResult request(const BridgeCore& core, Value fields) {
    fields["kind"] = "worktree";
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    // Waiting for the result here keeps msg alive for as long as the dispatched work may refer to
    // it.
    return io.run(test::on_strand(core.dispatch(msg)));
  }
  BridgeResult op(const BridgeCore& core, const std::string& name, const std::string& task = kTask) {
    return request(core, {{"op", name}, {"taskId", task}});
  }

  void git(const std::string& args, const fs::path& where = {}) {
    test::run_git(where.empty() ? repo : where, args, home);
  }
  // git's answer in dir, trimmed; empty when git fails.
  std::string git_out(const std::string& args, const fs::path& dir) const {
    // "env -i" clears the test's own environment, so variables such as GIT_DIR or the user's git
    // configuration in HOME cannot change the answer.
    const std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home.string() + "' git -C '" + dir.string() +
                            "' " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return std::string(js_text::js_trim(out));
  }
  void write(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "changed\n";
  }
  // rev-parse prints nothing for a missing ref, so an empty answer means no branch. The full
  // refs/heads/ name keeps a tag of the same name from counting.
  bool branch_exists(const std::string& name) const {
    return !git_out("rev-parse --verify --quiet refs/heads/" + name, repo).empty();
  }

  // Declared first because the paths below are built from it; being destroyed last, it also
  // outlives the runner and the pool.
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path repo = tmp / "repo";
  fs::path wt = repo / kTaskRel;
  test::IoRunner io;
  BlockingPool pool;
};

// Answers are compared as whole objects, so an unexpected extra field fails a test as surely as a
// wrong value.
Value added(const std::string& rel, const std::string& branch) {
  return {{"ok", true}, {"worktreeRel", rel}, {"branch", branch}};
}
Value failed(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST_F(WorktreeTest, RequestChecksComeBeforeAnyGit) {
  // This core never gets with_exec_host, so even a well-formed request is turned down.
  auto no_exec = BridgeCore::create({repo.string()}, pool);
  ASSERT_TRUE(no_exec);
  EXPECT_EQ(op(*no_exec, "add").to_json(), failed(std::string(constants::kNoExecHost)));

  const BridgeCore core = make_core(repo);
  const std::string bad(worktree::kBadTaskId);
  const std::string unsupported(worktree::kUnsupportedOp);
  // The ids of 7 and 65 characters sit just outside the allowed length, and those of 8 and 64 just
  // inside. An absent op is reported as "undefined" and an explicit null as "null", so the two
  // stay distinguishable.
  const struct {
    Value fields;
    std::string error;
  } cases[] = {
      {{{"op", "add"}}, bad},
      {{{"op", "add"}, {"taskId", "abcdefg"}}, bad},
      {{{"op", "add"}, {"taskId", std::string(65, 'a')}}, bad},
      {{{"op", "add"}, {"taskId", "abcd_efgh"}}, bad},
      {{{"op", "add"}, {"taskId", "abcdéfgh"}}, bad},
      {{{"op", "add"}, {"taskId", "../../../x"}}, bad},
      {{{"taskId", "abcdefgh"}}, unsupported + "undefined"},
      {{{"taskId", std::string(64, 'Z')}, {"op", nullptr}}, unsupported + "null"},
      {{{"taskId", "0123-abc"}, {"op", "list"}}, unsupported + "list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(core, c.fields).to_json(), failed(c.error)) << c.fields.dump();
  }
  // A turned-down request must not even create the folder that would hold the worktrees.
  EXPECT_FALSE(fs::exists(repo / ".quorvane"));
}

TEST(WorktreeTaskId, LengthAndAlphabet) {
  EXPECT_TRUE(worktree::task_id_ok("abcdEF09"));
  // Dashes alone are enough: the rule looks at length and alphabet, not at how an id begins.
  EXPECT_TRUE(worktree::task_id_ok(std::string(64, '-')));
  EXPECT_FALSE(worktree::task_id_ok(""));
  EXPECT_FALSE(worktree::task_id_ok("abc\ndefgh"));
  // A line end at the very end has its own case, because some pattern matchers let "$" match just
  // before it.
  EXPECT_FALSE(worktree::task_id_ok("abcdefgh\n"));
  EXPECT_EQ(worktree::branch_of("0123456789abcdef"), "qvn-task/01234567");
}

TEST_F(WorktreeTest, AddCreatesTheWorktreeAndReusesIt) {
  const BridgeCore core = make_core(repo);
  EXPECT_EQ(op(core, "add").to_json(), added(kTaskRel, kBranch));
  EXPECT_TRUE(fs::exists(wt / "a/b/file.txt"));
  EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD", wt), kBranch);
  const std::string head = git_out("rev-parse HEAD", repo);
  // The base file holds the bare commit id without a line end. It lies in the worktree's own git
  // folder, so each task has its own and it never shows up as a change in the work tree.
  EXPECT_EQ(slurp(git_out("rev-parse --absolute-git-dir", wt) + "/qvn-base"), head);
  EXPECT_EQ(slurp(repo / ".git/info/exclude").find(".quorvane/\n") != std::string::npos, true);
  // The main checkout does not see the task's folder.
  EXPECT_EQ(git_out("status --porcelain", repo), "");

  // An uncommitted file shows whether the second add reuses the folder: creating it afresh would
  // lose the file.
  std::ofstream(wt / "work.txt") << "in progress\n";
  EXPECT_EQ(op(core, "add").to_json(), added(kTaskRel, kBranch));
  EXPECT_TRUE(fs::exists(wt / "work.txt"));
  // The first and last occurrence being the same means the second add did not append the line
  // again.
  EXPECT_EQ(slurp(repo / ".git/info/exclude").find(".quorvane/"),
            slurp(repo / ".git/info/exclude").rfind(".quorvane/"));
}

TEST_F(WorktreeTest, AddFromASubfolderNamesTheSameSubfolderInside) {
  const BridgeCore core = make_core(repo);
  const BridgeResult result = request(core, {{"op", "add"}, {"taskId", kTask}, {"folder", "a/b"}});
  // The worktree is made below the requested folder but holds the whole repository, so "a/b"
  // appears twice on disk: a/b/.quorvane/worktrees/<task>/a/b. The answer names the inner one,
  // relative to the requested folder.
  EXPECT_EQ(result.to_json(), added(kTaskRel + "/a/b", kBranch));
  EXPECT_TRUE(fs::is_regular_file(repo / "a/b" / kTaskRel / "a/b/file.txt"));
  EXPECT_TRUE(fs::is_directory(repo / "a/b" / (kTaskRel + "/a/b")));
}

TEST_F(WorktreeTest, TasksSharingABranchNameDoNotDisturbEachOther) {
  const BridgeCore core = make_core(repo);
  ASSERT_EQ(op(core, "add", "task-000-first").to_json(), added(".quorvane/worktrees/task-000-first", kBranch));
  // Both ids begin with "task-000" and so want the same branch. The second creation fails, and its
  // cleanup must not take away the branch the first task is using.
  const BridgeResult second = op(core, "add", "task-000-second");
  EXPECT_FALSE(second.ok);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(second.error->starts_with(std::string(worktree::kCreateFailed))) << *second.error;
  EXPECT_NE(second.error->find("already exists"), std::string::npos) << *second.error;
  EXPECT_FALSE(second.error->ends_with("\n"));
  // The failed creation leaves no partly made folder behind.
  EXPECT_FALSE(fs::exists(repo / ".quorvane/worktrees/task-000-second"));
  EXPECT_TRUE(branch_exists(kBranch));
  EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD", repo / ".quorvane/worktrees/task-000-first"), kBranch);
}

// Requests for one task arriving together: a failed creation must never undo the worktree that
// another of them created and answered for.
TEST_F(WorktreeTest, ConcurrentAddsForOneTaskLeaveTheOneWorktree) {
  const BridgeCore core = make_core(repo);
  std::vector<BridgeMsg> msgs;
  // All messages are built before the first dispatch, so the growing vector cannot move one that
  // running work may still refer to.
  for (int i = 0; i < 10; ++i) msgs.push_back(BridgeMsg::from_json({{"kind", "worktree"}, {"op", "add"}, {"taskId", kTask}}));
  std::vector<std::future<BridgeResult>> pending;
  for (const auto& m : msgs) pending.push_back(io.spawn(test::on_strand(core.dispatch(m))));
  // Some of the ten requests may fail; what matters is that one succeeds and that each success
  // names the same worktree.
  int answered = 0;
  for (auto& p : pending) {
    const BridgeResult r = p.get();
    if (r.ok) {
      EXPECT_EQ(r.to_json(), added(kTaskRel, kBranch));
      ++answered;
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD", wt), kBranch);
  const std::string listed = git_out("worktree list --porcelain", repo);
  std::size_t trees = 0;
  for (std::size_t at = 0; (at = listed.find("worktree ", at)) != std::string::npos; ++at) ++trees;
  // Two entries are expected: the main checkout and the one worktree of the task.
  EXPECT_EQ(trees, 2u) << listed;
  // git marks an entry "prunable" when its folder is gone, which is what an undo of another
  // request's worktree would leave.
  EXPECT_EQ(listed.find("prunable"), std::string::npos) << listed;
  EXPECT_EQ(op(core, "add").to_json(), added(kTaskRel, kBranch));
}

// Another host on the same repository is another process: this test program run again with the
// variables below set, which makes this test add the task's worktree once, when told to go.
constexpr const char* kOtherRepo = "QVN_TEST_WORKTREE_OTHER_REPO";
constexpr const char* kOtherHome = "QVN_TEST_WORKTREE_OTHER_HOME";
constexpr const char* kOtherGo = "QVN_TEST_WORKTREE_OTHER_GO";

// The first line the child printed that starts with `prefix`, without it.
std::optional<std::string> line_from(test::ChildProcess& child, std::string_view prefix) {
  // The child also prints the test framework's own lines, so those without the prefix are skipped.
  // The wait of 30 seconds applies to each line, not to the whole search.
  while (auto line = child.read_line(std::chrono::seconds(30)))
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  return std::nullopt;
}

TEST_F(WorktreeTest, TwoProcessesAddingOneTaskKeepTheOneWorktree) {
  // With the variable set, this process is the child. Its SetUp has already made a repository of
  // its own, so repo and home are pointed at the parent's before the core is built.
  if (const char* other_repo = std::getenv(kOtherRepo)) {
    repo = other_repo;
    home = std::getenv(kOtherHome);
    const fs::path go = std::getenv(kOtherGo);
    const BridgeCore core = make_core(repo);
    // std::endl flushes; a line left in the buffer would keep the parent waiting while the child
    // waits for the parent.
    std::cout << "qvn-ready" << std::endl;
    // Polls about once a millisecond for at most 10000 turns, then goes on regardless, so a parent
    // that died cannot leave the child waiting forever.
    for (int i = 0; i < 10000 && !fs::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << "qvn-result " << op(core, "add").to_json().dump() << std::endl;
    return;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=WorktreeTest.TwoProcessesAddingOneTaskKeepTheOneWorktree";
  const BridgeCore core = make_core(repo);
  // Which process wins depends on timing, so the race is repeated with a new child each round.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round needs a new name, because the file of the round before still exists and would
    // release the child at once.
    const fs::path go = tmp / ("go-" + std::to_string(round));
    test::ChildProcess other({self, filter}, {std::string(kOtherRepo) + "=" + repo.string(),
                                              std::string(kOtherHome) + "=" + home.string(),
                                              std::string(kOtherGo) + "=" + go.string()});
    // Waiting until the child is ready keeps its start-up time out of the race; creating the file
    // then lets both adds begin close together.
    ASSERT_TRUE(line_from(other, "qvn-ready"));
    std::ofstream(go).close();
    const BridgeResult mine = op(core, "add");
    const std::optional<std::string> theirs = line_from(other, "qvn-result ");
    ASSERT_TRUE(theirs);
    // Whichever came second found the first one's worktree and answered with it.
    EXPECT_EQ(mine.to_json(), added(kTaskRel, kBranch));
    EXPECT_EQ(Value::parse(*theirs), added(kTaskRel, kBranch));
    EXPECT_EQ(git_out("rev-parse --abbrev-ref HEAD", wt), kBranch);
    const std::string listed = git_out("worktree list --porcelain", repo);
    EXPECT_NE(listed.find("worktree " + wt.string()), std::string::npos) << listed;
    EXPECT_EQ(listed.find("prunable"), std::string::npos) << listed;
    // The worktree goes first, because git refuses to delete a branch that is checked out in one.
    git("worktree remove --force '" + wt.string() + "'");
    git("branch -q -D " + kBranch);
  }
}

TEST_F(WorktreeTest, AddOnlyReusesAWorktreeOfThisRepository) {
  const BridgeCore core = make_core(repo);
  // A plain folder, and another repository's checkout, at the task path.
  fs::create_directories(wt);
  std::ofstream(wt / "keep.txt") << "mine\n";
  // All three operations must refuse the folder, since even a diff would otherwise run git in a
  // place the task does not own.
  for (const char* name : {"add", "diff", "remove"}) {
    EXPECT_EQ(op(core, name).to_json(), failed(kRepoChanged)) << name;
  }
  EXPECT_EQ(slurp(wt / "keep.txt"), "mine\n");
  EXPECT_FALSE(branch_exists(kBranch));

  fs::remove_all(wt);
  test::make_repo(tmp / "other", home);
  // This is a genuine worktree with a working .git file, but it belongs to the other repository,
  // so finding a checkout at the path is not enough to reuse it.
  git("worktree add -q '" + wt.string() + "'", tmp / "other");
  for (const char* name : {"add", "diff", "remove"}) {
    EXPECT_EQ(op(core, name).to_json(), failed(kRepoChanged)) << name;
  }
  EXPECT_TRUE(fs::exists(wt / ".git"));
}

TEST_F(WorktreeTest, RepositoryMustBeTheTrustedOneOrInsideTheFolder) {
  // The connected folder is a subfolder: git finds the repository above it.
  const GitPaths real{fs::canonical(repo / ".git").string(), fs::canonical(repo / ".git").string()};
  const GitPaths other{"/elsewhere/.git", "/elsewhere/.git"};
  // The accepted case comes last, because it creates the worktree and the branch that the refused
  // cases must do without. Its answer ends in "/a" because the connected folder is repo/a.
  const struct {
    std::optional<GitPaths> trusted;
    Value expected;
  } cases[] = {
      {std::nullopt, failed(std::string(worktree::kNotRepo))},
      {other, failed(kRepoChanged)},
      {real, added(kTaskRel + "/a", kBranch)},
  };
  for (const auto& c : cases) {
    const BridgeCore core = make_core(repo / "a", false, c.trusted);
    EXPECT_EQ(op(core, "add").to_json(), c.expected);
  }
}

// Where git finds a repository but no work tree (its git folder), or none at all, nothing is made.
TEST_F(WorktreeTest, AddNeedsAWorkTree) {
  const GitPaths real{fs::canonical(repo / ".git").string(), fs::canonical(repo / ".git").string()};
  const fs::path plain = tmp / "plain";
  fs::create_directories(plain);
  // The git folder comes with its correct trusted paths, so its refusal can only be due to the
  // missing work tree and not to a mismatch of repositories.
  const std::vector<std::pair<fs::path, std::optional<GitPaths>>> cases = {{repo / ".git", real}, {plain, std::nullopt}};
  for (const auto& [root, trusted] : cases) {
    const BridgeCore core = make_core(root, false, trusted);
    EXPECT_EQ(op(core, "add").to_json(), failed(std::string(worktree::kNotRepo))) << root;
  }
  EXPECT_FALSE(branch_exists(kBranch));
}

TEST_F(WorktreeTest, WithTheSandboxOnAndNoToolProfileNoGitRuns) {
  const BridgeCore core = make_core(repo, true);
  const BridgeResult result = op(core, "add");
  EXPECT_EQ(result.error, std::string(tool_env::kProfileRefusal));
  // The code marks this as a sandbox refusal rather than a failure reported by git.
  EXPECT_EQ(result.exitCode, 126);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(branch_exists(kBranch));
}

TEST_F(WorktreeTest, DiffShowsChangesSinceTheBase) {
  const BridgeCore core = make_core(repo);
  EXPECT_EQ(op(core, "diff").to_json(), failed(std::string(worktree::kMissing)));
  ASSERT_TRUE(op(core, "add").ok);

  // One change is committed and one file stays untracked; a diff since the base has to show both.
  std::ofstream(wt / "a/b/file.txt") << "two\n";
  git("commit -q -am change", wt);
  std::ofstream(wt / "fresh.txt") << "brand new\n";
  BridgeResult result = op(core, "diff");
  ASSERT_TRUE(result.ok) << result.to_json();
  EXPECT_EQ(result.branch, kBranch);
  ASSERT_TRUE(result.stdout);
  EXPECT_NE(result.stdout->find("+two"), std::string::npos);
  EXPECT_NE(result.stdout->find("+brand new"), std::string::npos);

  // Without a usable base the diff is against HEAD: the committed change drops out. A base that
  // looks like an option is never handed to git.
  const fs::path base_file = git_out("rev-parse --absolute-git-dir", wt) + "/qvn-base";
  // Handed to git as an option, the planted base would make it write this file, so the file's
  // absence shows the text never got there.
  const fs::path planted = tmp / "planted";
  // The empty string stands for no base file at all; the other value is written into the file as
  // it is.
  for (const std::string& base : {std::string(), "--output=" + planted.string() + "\n"}) {
    if (base.empty()) {
      fs::remove(base_file);
    } else {
      std::ofstream(base_file) << base;
    }
    result = op(core, "diff");
    ASSERT_TRUE(result.ok) << result.to_json();
    EXPECT_EQ(result.stdout->find("+two"), std::string::npos);
    EXPECT_NE(result.stdout->find("+brand new"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(planted));

  // A well-formed id of no commit: git's complaint, from its error output alone.
  std::ofstream(base_file) << std::string(40, '0');
  result = op(core, "diff");
  ASSERT_TRUE(result.error) << result.to_json();
  EXPECT_TRUE(result.error->starts_with(std::string(worktree::kDiffFailed) + "fatal:")) << *result.error;
  // A failed diff carries no partial output beside its error.
  EXPECT_FALSE(result.stdout);
}

TEST_F(WorktreeTest, RemoveDeletesOnlyWhatHoldsNoWork) {
  const BridgeCore core = make_core(repo);
  const Value removed = {{"ok", true}, {"kept", false}, {"branch", kBranch}};
  const Value kept = {{"ok", true}, {"kept", true}, {"branch", kBranch}};
  // Told apart from plain "kept" so that a caller can see that nothing but ignored files stood in
  // the way.
  const Value ignored_only = {{"ok", true}, {"kept", true}, {"branch", kBranch}, {"ignoredOnly", true}};
  // The expected answer also decides the checks on disk: the folder and the branch go together or
  // stay together.
  const struct {
    const char* name;
    std::function<void(WorktreeTest&)> work;
    Value expected;
  } cases[] = {
      {"clean", [](WorktreeTest&) {}, removed},
      {"regenerable", [](WorktreeTest& t) { t.write(t.wt / "node_modules/x/index.js"); }, removed},
      {"ignored file", [](WorktreeTest& t) { t.write(t.wt / "debug.log"); }, ignored_only},
      {"ignored folder", [](WorktreeTest& t) { t.write(t.wt / "cache/blob"); }, ignored_only},
      {"untracked", [](WorktreeTest& t) { t.write(t.wt / "new.txt"); }, kept},
      {"modified", [](WorktreeTest& t) { t.write(t.wt / "a/b/file.txt"); }, kept},
      {"committed", [](WorktreeTest& t) {
         t.write(t.wt / "a/b/file.txt");
         // After the commit the status is clean again, so only a comparison of commits can reveal
         // the work.
         t.git("commit -q -am work", t.wt);
       }, kept},
      // Work on the task branch while the worktree's HEAD has gone back to the base commit.
      {"branch ahead", [](WorktreeTest& t) {
         t.write(t.wt / "a/b/file.txt");
         t.git("commit -q -am work", t.wt);
         // Now the status is clean and HEAD equals the base too; only the tip of the task branch
         // still shows the commit.
         t.git("checkout -q --detach HEAD~1", t.wt);
       }, kept},
  };
  // The cases share one repository and one task id, so each must leave neither a worktree nor a
  // branch for the next add to meet.
  for (const auto& c : cases) {
    ASSERT_TRUE(op(core, "add").ok) << c.name;
    c.work(*this);
    EXPECT_EQ(op(core, "remove").to_json(), c.expected) << c.name;
    const bool gone = c.expected == removed;
    EXPECT_EQ(fs::exists(wt), !gone) << c.name;
    EXPECT_EQ(branch_exists(kBranch), !gone) << c.name;
    if (!gone) {  // clean up for the next case
      git("worktree remove --force '" + wt.string() + "'");
      // The capital -D is needed because the branch may hold commits that are merged nowhere,
      // which -d would refuse to drop.
      git("branch -D " + kBranch);
    }
  }
}

TEST_F(WorktreeTest, RemoveOfAMissingFolderLeavesTheBranch) {
  const BridgeCore core = make_core(repo);
  ASSERT_TRUE(op(core, "add").ok);
  fs::remove_all(wt);
  // Unlike the other removals, this answer names no branch.
  EXPECT_EQ(op(core, "remove").to_json(), (Value{{"ok", true}, {"kept", false}}));
  EXPECT_TRUE(branch_exists(kBranch));
}

TEST(WorktreeExclude, AddsTheLineOnceAndNeverThroughLinks) {
  test::TempDir dir;
  const fs::path common = dir / "common";
  // An unfinished last line is ended first, so the new entry does not run into "*.o". Blanks
  // around an entry are ignored when looking for it, but ".quorvane" without the slash is a
  // different rule and does not count.
  const struct {
    const char* name;
    std::optional<std::string> before;  // content of info/exclude; none: no file
    std::string after;
  } cases[] = {
      {"missing", std::nullopt, ".quorvane/\n"},
      {"empty", "", ".quorvane/\n"},
      {"no line end", "# rules\n*.o", "# rules\n*.o\n.quorvane/\n"},
      {"present", "x\n  .quorvane/\t\ny\n", "x\n  .quorvane/\t\ny\n"},
      {"other entry", ".quorvane\n", ".quorvane\n.quorvane/\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(common);
    fs::create_directories(common / "info");
    if (c.before) std::ofstream(common / "info/exclude") << *c.before;
    // A false result means success; the helper reports a value only when something went wrong.
    EXPECT_FALSE(worktree::exclude_worktree_dir(common.string())) << c.name;
    EXPECT_EQ(slurp(common / "info/exclude"), c.after) << c.name;
  }

  // Links at "info/exclude" and at "info" are left alone, and so is what they point to.
  const fs::path target = dir.write("target/exclude", "outside\n");
  fs::remove_all(common);
  fs::create_directories(common / "info");
  fs::create_symlink(target, common / "info/exclude");
  // The result is not checked here, since what matters is that the link's target keeps its text.
  worktree::exclude_worktree_dir(common.string());
  fs::remove_all(common);
  fs::create_directories(common);
  fs::create_directory_symlink(target.parent_path(), common / "info");
  worktree::exclude_worktree_dir(common.string());
  EXPECT_EQ(slurp(target), "outside\n");
  EXPECT_TRUE(fs::is_symlink(common / "info"));
}

// A command in the folder swaps "info" for a link to elsewhere, back and forth, while the line is
// added: what the link leads to is never written.
TEST(WorktreeExclude, ASwappedInLinkNeverRedirectsTheWrite) {
  test::TempDir dir;
  const fs::path common = dir / "common";
  fs::create_directories(common / "info");
  const fs::path outside = dir.write("outside/exclude", "outside\n");
  fs::create_directory_symlink(outside.parent_path(), common / "swap");
  // The descriptor stays with the real folder whatever name it has at the moment, so the file can
  // be reset even while "info" is the link.
  const UniqueFd info(::open((common / "info").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(info);
  {
    // The swapping ends with this block, so the checks after it look at a settled folder.
    test::SwapRace race(common / "info", common / "swap");
    const std::uint64_t attempts = test::for_a_while(std::chrono::milliseconds(400), [&] {
      // The real folder's file loses the line again each round, wherever the folder is now.
      const UniqueFd file(::openat(info.get(), "exclude", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      worktree::exclude_worktree_dir(common.string());
      return slurp(outside) == "outside\n";
    });
    // Without enough swaps and attempts the test could pass although the two never met.
    EXPECT_GT(race.swaps(), 10u);
    EXPECT_GT(attempts, 10u);
  }
  EXPECT_EQ(slurp(outside), "outside\n");
  // Counting the entries also catches an extra file, such as a temporary one, created on the far
  // side of the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.parent_path()), fs::directory_iterator()), 1);
}

TEST(WorktreeWrite, ReplacesTheFileAndNeverFollowsALink) {
  test::TempDir dir;
  const fs::path outside = dir.write("outside", "secret\n");
  fs::create_directories(dir / "meta");
  fs::create_symlink(outside, dir / "meta/qvn-base");
  // The link itself is replaced by a regular file, so the write succeeds while the file it pointed
  // to keeps its content.
  EXPECT_FALSE(worktree::write_no_follow((dir / "meta").string(), "qvn-base", "abc"));
  EXPECT_EQ(slurp(outside), "secret\n");
  EXPECT_FALSE(fs::is_symlink(dir / "meta/qvn-base"));
  EXPECT_EQ(slurp(dir / "meta/qvn-base"), "abc");
  // Only the finished file remains; no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "meta"), fs::directory_iterator()), 1);
  // A missing folder is reported as an error rather than created.
  EXPECT_TRUE(worktree::write_no_follow((dir / "missing").string(), "qvn-base", "abc"));
}

}  // namespace
}  // namespace qvn
