/*
 * Checks which paths in a folder may be written or deleted when git directories lie in it or
 * belong to it. The larger cases build repositories with the git command, let protected_git_dirs
 * find the pairs to protect, put them in a GitGuard and run a table of paths through check_cases.
 * The answers depend on what is on disk as well as on the names, so the files and links must be
 * laid out before the table runs. The steps for resolving paths, reading gitfiles and matching
 * protected names are also called directly with their edge cases.
 */
#include "core/fs/git_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Runs git in `dir` with an identity given on the command line, so that commits work without any
// user configuration. A failed ASSERT leaves only this helper, not the calling test, which then
// goes on without the repository.
void git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -c init.defaultBranch=main -c user.name=t -c user.email=t@example.com -C '" +
                          dir.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// For a repository whose own git directory is also the common one; a linked worktree has two
// different paths.
GitPaths pair(const fs::path& p) { return GitPaths{p.string(), p.string()}; }

struct GuardCase {
  std::string path;  // relative to the folder
  bool is_delete;
  bool allowed;
};

// Asks about the absolute path and passes the relative one as the text to show, which a refusal
// must quote exactly as given, case included.
void check_cases(const GitGuard& guard, const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE((c.is_delete ? "delete " : "write ") + c.path);
    const auto got = git_trust::assert_git_path_allowed(guard, guard.root + "/" + c.path, c.path, c.is_delete);
    EXPECT_EQ(got.has_value(), c.allowed);
    if (!got) {
      EXPECT_EQ(got.error(), "git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: " + c.path);
    }
  }
}

class GitGuardTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
};

TEST_F(GitGuardTest, ProtectedDirsOfEachKindOfFolder) {
  const fs::path plain = tmp_ / "plain";
  fs::create_directory(plain);
  git(plain, "init");
  EXPECT_EQ(git_trust::protected_git_dirs(pair(plain / ".git"), plain.string()), std::vector{pair(plain / ".git")});

  // Connecting a subfolder still protects the git directory of the repository around it.
  fs::create_directory(plain / "sub");
  EXPECT_EQ(git_trust::protected_git_dirs(pair(plain / ".git"), (plain / "sub").string()),
            std::vector{pair(plain / ".git")});

  const fs::path bare = tmp_ / "bare.git";
  git(tmp_.path(), "init --bare bare.git");
  // No known git directory is passed here: the bare repository is recognised from the folder
  // itself.
  EXPECT_EQ(git_trust::protected_git_dirs(std::nullopt, bare.string()), std::vector{pair(bare)});

  // The worktree needs a commit to check out, so an empty one comes first.
  git(plain, "commit --allow-empty -m first");
  git(plain, "worktree add ../linked");
  // A linked worktree has its own directory below .git/worktrees, while config and hooks live in
  // the common .git, so the pair holds both.
  const GitPaths linked{(plain / ".git/worktrees/linked").string(), (plain / ".git").string()};
  EXPECT_EQ(git_trust::protected_git_dirs(linked, (tmp_ / "linked").string()), std::vector{linked});
  EXPECT_EQ(git_trust::root_git_dir((tmp_ / "linked").string()), std::nullopt);  // its git dir lies outside
  // In a linked worktree .git is a file that points elsewhere. It must not be replaced or removed
  // either, even though the protected directories lie outside this folder.
  check_cases(GitGuard{(tmp_ / "linked").string(), {linked}}, {
                                                                  {".git", false, false},
                                                                  {".git", true, false},
                                                                  {"file.txt", false, true},
                                                                  {"file.txt", true, true},
                                                              });

  const fs::path separate = tmp_ / "separate";
  // The git directory ends up in separate/store and .git is a gitfile naming it; the lookup finds
  // the store through that file.
  git(tmp_.path(), "init --separate-git-dir='" + (separate / "store").string() + "' separate");
  EXPECT_EQ(git_trust::protected_git_dirs(std::nullopt, separate.string()), std::vector{pair(separate / "store")});
}

TEST_F(GitGuardTest, BareRepositoryGuardsItsConfigAndHooksInAnyCase) {
  git(tmp_.path(), "init --bare bare.git");
  const std::string root = (tmp_ / "bare.git").string();
  const GitGuard guard{root, git_trust::protected_git_dirs(std::nullopt, root)};
  // The folder is itself the git directory, so no path contains ".git" and the names directly
  // below decide. Case is ignored, and a first component with a non-ASCII letter is refused
  // outright. Removing hooks is refused, while removing objects is allowed.
  check_cases(guard, {
                         {"config", false, false},
                         {"CONFIG", false, false},
                         {"hooks/pre-commit", false, false},
                         {"Hooks/new/x", false, false},
                         {"hooks", true, false},
                         {"\xc3\xa9/x", false, false},
                         {"notes.txt", false, true},
                         {"objects/x", false, true},
                         {"objects", true, true},
                     });
}

TEST_F(GitGuardTest, WorkTreeWritesAndDeletes) {
  const fs::path root = tmp_ / "repo";
  fs::create_directory(root);
  git(root, "init");
  tmp_.write("repo/src/main.c", "int main;");
  tmp_.write("repo/readme/HEAD", "not git");
  // A lower-case "head" several levels down, to show that a delete looks through the whole tree
  // below its path and ignores case.
  tmp_.write("repo/deep/a/b/c/head", "x");
  fs::create_directories(root / "vendor");
  git(root / "vendor", "init lib");  // a nested repository the folder's state does not know
  git(root, "init --bare vendor/mirror.git");
  // A harmless-looking name for .git: a write through it and its own deletion must both be
  // refused.
  fs::create_directory_symlink(root / ".git", root / "lnk");
  const GitGuard guard{root.string(), git_trust::protected_git_dirs(pair(root / ".git"), root.string())};
  // A component .git in any case is refused even where nothing exists yet. A new entry named HEAD,
  // file or folder, is refused because it could make a folder look like a git directory, while the
  // existing readme/HEAD may be overwritten but not deleted. The nested bare mirror is recognised
  // on disk although the guard's list lacks it: its config and hooks are refused, and notes.txt is
  // not.
  check_cases(guard, {
                         {".git/config", false, false},
                         {".GIT/config", false, false},
                         {"sub/.Git/x", false, false},
                         {"vendor/lib/.git/config", false, false},
                         {"vendor/mirror.git/config", false, false},
                         {"vendor/mirror.git/hooks/post-update", false, false},
                         {"lnk/config", false, false},
                         {"x/head", false, false},
                         {"newdir/HEAD", false, false},
                         {"newdir/Head/file", false, false},
                         {"readme/HEAD", false, true},
                         {"src/main.c", false, true},
                         {"src/new/file.c", false, true},
                         {"vendor/mirror.git/notes.txt", false, true},
                         {".git", true, false},
                         {"readme/HEAD", true, false},
                         {"deep", true, false},
                         {"vendor/lib", true, true},  // its only git content is its own .git
                         {"vendor", true, false},     // holds the bare mirror's HEAD
                         {"src", true, true},
                         {"lnk", true, false},
                     });
}

TEST_F(GitGuardTest, GitDirectoryInsideTheFolderCannotBeDeletedByAnAncestor) {
  const fs::path root = tmp_ / "repo";
  fs::create_directories(root / "inner");
  git(tmp_.path(), "init --separate-git-dir='" + (root / "inner/store").string() + "' repo");
  const GitGuard guard{root.string(), git_trust::protected_git_dirs(std::nullopt, root.string())};
  // Stops here if the store was not found, since the table below would then judge a guard that
  // protects nothing.
  ASSERT_EQ(guard.protected_dirs, std::vector{pair(root / "inner/store")});
  // Deleting inner would take the store with it. Inside the store the usual split applies: config
  // is refused and objects is open to writes.
  check_cases(guard, {
                         {"inner", true, false},
                         {"inner/store/config", false, false},
                         {"inner/store/objects/x", false, true},
                         {"inner/other.txt", false, true},
                     });
}

TEST_F(GitGuardTest, WorktreesFolderOfACommonDirectoryIsGuarded) {
  const fs::path root = tmp_ / "root";
  // Plain folders are enough, without running git, because the pair is handed to the guard
  // directly.
  fs::create_directories(root / "store/worktrees/w");
  fs::create_directories(root / "store/objects");
  const GitGuard guard{root.string(), {GitPaths{(root / "store/worktrees/w").string(), (root / "store").string()}}};
  // The worktrees folder belongs to the common directory, so the entry itself and all the paths
  // tried below it are refused, in either case. The common directory's config.worktree is covered
  // too, and its objects stay writable.
  check_cases(guard, {
                         {"store/worktrees", false, false},
                         {"store/Worktrees", true, false},
                         {"store/worktrees/w/config", false, false},
                         {"store/worktrees/w/commondir", false, false},
                         {"store/config.worktree", false, false},
                         {"store/objects/x", false, true},
                     });
}

TEST_F(GitGuardTest, ResolveRealSplitsTheMissingRest) {
  fs::create_directories(tmp_ / "real/a");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  const auto got = git_trust::resolve_real((tmp_ / "link/a/b/c").string());
  ASSERT_TRUE(got);
  // The existing part link/a is resolved to real/a, and the names that do not exist yet are
  // appended to the path and also listed separately.
  EXPECT_EQ(*got, (git_trust::RealPath{(tmp_ / "real/a/b/c").string(), {"b", "c"}}));

  // A dead link is an error, not the start of a missing rest: the link exists, so a write could
  // still go to wherever it points. The text names the link, not the path below it.
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "dead");
  EXPECT_EQ(git_trust::resolve_real((tmp_ / "dead/x").string()).error(),
            "ENOENT: no such file or directory, realpath '" + (tmp_ / "dead").string() + "'");
  const GitGuard guard{tmp_.str(), {}};
  // The guard hands a resolving error on unchanged instead of allowing the path or giving its own
  // refusal.
  EXPECT_EQ(git_trust::assert_git_path_allowed(guard, (tmp_ / "dead/x").string(), std::nullopt, false).error(),
            "ENOENT: no such file or directory, realpath '" + (tmp_ / "dead").string() + "'");
}

TEST_F(GitGuardTest, GitfileTargets) {
  fs::create_directories(tmp_ / "w/target");
  fs::create_directories(tmp_ / "elsewhere");
  const std::string target = (tmp_ / "w/target").string();
  struct Case {
    std::string content;
    std::optional<std::string> expect;
  };
  // One space after the colon is required, and further blanks and line ends around the target are
  // trimmed. A second line of text, an empty target or one that does not exist gives no result.
  // The last case is 14 + 5000 = 5014 bytes and is refused by size, though trimming would leave a
  // valid target.
  const std::vector<Case> cases = {
      {"gitdir: target\n", target},
      {"gitdir: target\r\n\n", target},
      {"gitdir:   target  \n", target},
      {"gitdir: " + target, target},
      {"gitdir:target\n", std::nullopt},
      {"gitdir: a\nb\n", std::nullopt},
      {"gitdir:  \n", std::nullopt},
      {"gitdir: missing\n", std::nullopt},
      {"gitdir: target" + std::string(5000, ' '), std::nullopt},  // over 4096 bytes
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure in the oversized case does not print thousands of
    // blanks.
    SCOPED_TRACE(c.content.substr(0, 40));
    tmp_.write("w/.git", c.content);
    EXPECT_EQ(git_trust::gitfile_target((tmp_ / "w/.git").string()), c.expect);
  }
  // A relative target is taken from where the gitfile was named, not from its real location.
  tmp_.write("w/.git", "gitdir: target\n");
  fs::create_symlink(tmp_ / "w/.git", tmp_ / "elsewhere/.git");
  // The link's real neighbour w/target exists, yet the answer is empty until elsewhere/target is
  // made, which shows where the relative name is looked up.
  EXPECT_EQ(git_trust::gitfile_target((tmp_ / "elsewhere/.git").string()), std::nullopt);
  fs::create_directory(tmp_ / "elsewhere/target");
  EXPECT_EQ(git_trust::gitfile_target((tmp_ / "elsewhere/.git").string()), (tmp_ / "elsewhere/target").string());
}

TEST_F(GitGuardTest, ReadRegularFileOnlyReadsSmallRegularFiles) {
  tmp_.write("small", "ok\xff");
  tmp_.write("big", std::string(100, 'x'));
  fs::create_symlink(tmp_ / "small", tmp_ / "link");
  // Opening a FIFO that has no writer would normally block, so this case also shows that the call
  // returns.
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  // The limit is inclusive: 100 bytes pass with a limit of 100 and not with 99. Invalid UTF-8 is
  // replaced, not refused. Links, FIFOs and missing files all give the same empty result, so a
  // caller cannot tell them apart.
  EXPECT_EQ(git_trust::read_regular_file((tmp_ / "small").string(), 100), "ok\xEF\xBF\xBD");
  EXPECT_EQ(git_trust::read_regular_file((tmp_ / "big").string(), 100), std::string(100, 'x'));
  EXPECT_EQ(git_trust::read_regular_file((tmp_ / "big").string(), 99), std::nullopt);
  EXPECT_EQ(git_trust::read_regular_file((tmp_ / "link").string(), 100), std::nullopt);
  EXPECT_EQ(git_trust::read_regular_file((tmp_ / "fifo").string(), 100), std::nullopt);
  EXPECT_EQ(git_trust::read_regular_file((tmp_ / "missing").string(), 100), std::nullopt);
}

TEST(GitGuardDeniedUnder, Rules) {
  struct Case {
    const char* p;
    const char* d;
    bool is_delete;
    bool denied;
  };
  // `p` is the path asked about and `d` the protected directory; none of these paths is created.
  // /r/.gitx shows that a match must end at a slash, not merely share a prefix. An ancestor such
  // as /r may be written but not deleted. A non-ASCII name counts only directly below `d`: it is
  // refused there and accepted under objects.
  const Case cases[] = {
      {"/r/.git", "/r/.git", false, true},
      {"/r/.git/config", "/r/.git", false, true},
      {"/r/.git/commondir", "/r/.git", false, true},
      {"/r/.git/config.worktree", "/r/.git", false, true},
      {"/r/.git/hooks", "/r/.git", false, true},
      {"/r/.git/hooks/a/b", "/r/.git", false, true},
      {"/r/.git/\xc3\xa9/x", "/r/.git", false, true},
      {"/r/.git/objects/\xc3\xa9", "/r/.git", false, false},
      {"/r/.git/description", "/r/.git", false, false},
      {"/r/.gitx/config", "/r/.git", false, false},
      {"/r", "/r/.git", false, false},
      {"/r", "/r/.git", true, true},
      {"/r/.git", "/r/.git", true, true},
      {"/r/.git/objects", "/r/.git", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.p) + " under " + c.d);
    EXPECT_EQ(git_trust::denied_under(c.p, c.d, c.is_delete), c.denied);
  }
}

}  // namespace
}  // namespace qvn
