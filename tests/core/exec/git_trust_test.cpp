/*
 * Checks when a folder's git repository counts as trusted and how git is run to find out. Real
 * repositories, worktrees and submodules are built in a temporary folder, and detection runs on
 * them both with and without the probe profile. Further tests take the parts separately: the probe
 * that starts git with a reduced environment, the decision on the paths git reports, the back link
 * of a worktree, and the parser that lists the files a git configuration reads. An empty result
 * stands for no trust or a failed probe, so many tests first show a case that succeeds.
 */
#include "core/exec/git_trust.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "core/exec/sandbox.hpp"
#include "core/fs/timed_fs.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/on_strand.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using std::nullopt;

// The expected value for a trusted folder. Leaving out the top level means that the git
// directories lie inside the connected folder, so nothing above or outside it has to be named.
GitTrust trusted(const fs::path& git_dir, const fs::path& common_dir, std::optional<fs::path> top = nullopt) {
  return GitTrust{{git_dir.string(), common_dir.string()},
                  top ? std::optional<std::string>(top->string()) : nullopt};
}

// The members are public because the setup lambdas of the detection table reach them through a
// plain reference to the fixture.
class GitTrustTest : public ::testing::Test {
 public:
  void git(const fs::path& in, const std::string& args) { test::run_git(in, args, home); }
  void repo(const fs::path& at) { test::make_repo(at, home); }

  // PATH is the second entry, and tests that need another one overwrite env[1], so the order
  // matters.
  git_trust::ProbeHost host(bool sandboxed) const {
    return {{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"SECRET_TOKEN", "x"}}, 0, sandboxed};
  }

  // The gate is local to the call, which is fine because io.run() blocks until the detection has
  // ended.
  std::optional<GitTrust> detect(const fs::path& folder, bool sandboxed, std::uint64_t timeout_ms = 15000) {
    const FsGate gate(pool, 4, timeout_ms);
    return io.run(test::on_strand(git_trust::detect_git_top(folder.string(), host(sandboxed), gate)));
  }

  // Gives git's standard output. A run that succeeds without printing gives an empty string, which
  // differs from no value for a failed run.
  std::optional<std::string> probe(const fs::path& folder, std::vector<std::string> args, bool sandboxed) {
    return io.run(test::on_strand(git_trust::probe(args, folder.string(), host(sandboxed))));
  }

  test::TempDir dir;
  fs::path home = dir / "home";
  test::IoRunner io;
  BlockingPool pool;
};

// The expectation is computed by the setup itself, since the paths are known only after the case's
// own folder has been made.
struct DetectCase {
  const char* what;
  // Builds the layout below the fixture folder; returns the connected folder and what to expect.
  std::function<std::pair<fs::path, std::optional<GitTrust>>(GitTrustTest&, const fs::path&)> setup;
};

TEST_F(GitTrustTest, DetectsTrustOnRealRepositories) {
  const std::vector<DetectCase> cases = {
      {"not a repository",
       [](GitTrustTest&, const fs::path& d) {
         fs::create_directories(d / "plain");
         return std::pair{d / "plain", std::optional<GitTrust>()};
       }},
      {"repository at the folder: its git directories lie inside it, no top level",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "r");
         return std::pair{d / "r", std::optional(trusted(d / "r/.git", d / "r/.git"))};
       }},
      {"folder below the top level",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "r");
         fs::create_directories(d / "r/src/lib");
         return std::pair{d / "r/src/lib", std::optional(trusted(d / "r/.git", d / "r/.git", d / "r"))};
       }},
      {"linked worktree whose back link leads to its .git file",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "main");
         t.git(d / "main", "worktree add -q ../wt");
         // A linked worktree has two git directories, its own below .git/worktrees and the shared
         // one of the main checkout. Both lie outside the folder, so the top level is named even
         // though it is the folder itself.
         return std::pair{d / "wt", std::optional(trusted(d / "main/.git/worktrees/wt", d / "main/.git", d / "wt"))};
       }},
      {"folder below a linked worktree",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "main");
         t.git(d / "main", "worktree add -q ../wt");
         fs::create_directories(d / "wt/sub");
         return std::pair{d / "wt/sub",
                          std::optional(trusted(d / "main/.git/worktrees/wt", d / "main/.git", d / "wt"))};
       }},
      {"linked worktree whose back link was changed to another checkout",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "main");
         t.git(d / "main", "worktree add -q ../wt");
         // The other checkout points at the same worktree entry, so the changed back link leads to
         // a file that really exists. What is wrong is that it is not the .git file of wt.
         t.dir.write(d / "other/.git", "gitdir: " + (d / "main/.git/worktrees/wt").string() + "\n");
         t.dir.write(d / "main/.git/worktrees/wt/gitdir", (d / "other/.git").string() + "\n");
         return std::pair{d / "wt", std::optional<GitTrust>()};
       }},
      {"submodule whose core.worktree leads to the folder",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "lib");
         t.repo(d / "super");
         t.git(d / "super", "submodule add -q ../lib lib");
         const fs::path g = d / "super/.git/modules/lib";
         // A submodule shares nothing with the parent's git directory, so its own and its common
         // directory are the same, both below .git/modules.
         return std::pair{d / "super/lib", std::optional(trusted(g, g, d / "super/lib"))};
       }},
      {"separate git directory without core.worktree",
       [](GitTrustTest& t, const fs::path& d) {
         fs::create_directories(d / "wt");
         // Leaves a .git file in wt that points to sep.git, but nothing in sep.git points back, so
         // the link is confirmed from one side only.
         t.git(d, "init -q --separate-git-dir=" + (d / "sep.git").string() + " wt");
         return std::pair{d / "wt", std::optional<GitTrust>()};
       }},
      {"separate git directory whose core.worktree names the folder",
       [](GitTrustTest& t, const fs::path& d) {
         fs::create_directories(d / "wt");
         t.git(d, "init -q --separate-git-dir=" + (d / "sep.git").string() + " wt");
         // Git resolves a relative core.worktree against the git directory, so ../wt seen from
         // sep.git is the folder next to it. This is the confirmation that the case before lacks.
         t.git(d / "sep.git", "config core.worktree ../wt");
         return std::pair{d / "wt", std::optional(trusted(d / "sep.git", d / "sep.git", d / "wt"))};
       }},
      {".git is a link to a git directory outside the folder",
       [](GitTrustTest& t, const fs::path& d) {
         t.repo(d / "elsewhere");
         fs::create_directories(d / "linked");
         fs::create_directory_symlink(d / "elsewhere/.git", d / "linked/.git");
         // Going by the path alone, linked/.git would seem to lie inside the folder; resolved, it
         // belongs to elsewhere.
         return std::pair{d / "linked", std::optional<GitTrust>()};
       }},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh folder, because several of them reuse names such as main and wt.
    const test::TempDir scratch(dir.path());
    const auto [folder, expected] = c.setup(*this, scratch.path());
    EXPECT_EQ(detect(folder, false), expected) << "unsandboxed";
    EXPECT_EQ(detect(folder, true), expected) << "under the probe profile";
  }
}

TEST_F(GitTrustTest, RepositoryOfAnotherUserIsNotTrusted) {
  repo(dir / "r");
  // Shows that the repository is trusted before its owner changes, so that the ownership explains
  // the later result.
  ASSERT_TRUE(detect(dir / "r", false));
  for (const auto& entry : fs::recursive_directory_iterator(dir / "r")) {
    // Giving files away needs privileges that an ordinary user lacks, so the test is skipped
    // there. lchown changes a link itself and not the file it leads to.
    if (::lchown(entry.path().c_str(), 54321, 54321) != 0) GTEST_SKIP() << "cannot hand files to another user";
  }
  // The iterator visits what is below the folder but not the folder itself, so that one needs its
  // own call.
  if (::lchown((dir / "r").c_str(), 54321, 54321) != 0) GTEST_SKIP() << "cannot hand files to another user";
  EXPECT_EQ(detect(dir / "r", false), nullopt);
  EXPECT_EQ(detect(dir / "r", true), nullopt);
}

TEST_F(GitTrustTest, GateTimeoutMeansNoTrust) {
  repo(dir / "r");
  fs::create_directories(dir / "r/sub");
  // On one thread the gate's first look comes before the decision can have run.
  const FsGate zero(pool, 4, 0);
  EXPECT_EQ(test::run_async(git_trust::detect_git_top((dir / "r/sub").string(), host(false), zero)), nullopt);
  // The same folder with a normal limit is trusted, so the empty result above comes from the
  // timeout.
  EXPECT_TRUE(detect(dir / "r/sub", false, 15000));
}

TEST_F(GitTrustTest, ProbeRunsNoRepositoryProgramsAndWritesNothingWhenSandboxed) {
  repo(dir / "r");
  // A file-system monitor the repository names: a probe must never start it.
  dir.write("monitor.sh", "#!/bin/sh\ntouch '" + (dir / "monitor-ran").string() + "'\nexit 1\n");
  fs::permissions(dir / "monitor.sh", fs::perms::owner_all);
  // Git would start this program during a status. The probe passes core.fsmonitor=false on the
  // command line, and that takes precedence over the repository's own setting.
  git(dir / "r", "config core.fsmonitor " + (dir / "monitor.sh").string());
  for (const bool sandboxed : {false, true}) {
    EXPECT_TRUE(probe(dir / "r", {"status", "--porcelain"}, sandboxed)) << sandboxed;
  }
  EXPECT_FALSE(fs::exists(dir / "monitor-ran"));

  // Under the probe profile git cannot change the repository; without it, it can.
  EXPECT_EQ(probe(dir / "r", {"tag", "probe-tag"}, true), nullopt);
  // An empty listing is the proof that the refused tag was not written, and the empty string shows
  // that the listing itself succeeded.
  EXPECT_EQ(probe(dir / "r", {"tag", "--list"}, true), std::optional<std::string>(""));
  EXPECT_EQ(probe(dir / "r", {"tag", "probe-tag"}, false), std::optional<std::string>(""));
  // The tag made without the profile is visible under it, so the profile blocks writing and still
  // allows reading.
  EXPECT_EQ(probe(dir / "r", {"tag", "--list"}, true), std::optional<std::string>("probe-tag\n"));
}

TEST_F(GitTrustTest, ProbeGitComesFromTheHostPathAndSeesOnlyTheReducedEnvironment) {
  fs::create_directories(dir / "r");
  dir.write("bin/git", "#!/bin/sh\nprintf '%s|%s|%s|' \"$PATH\" \"${SECRET_TOKEN-unset}\" \"$HOME\"\n"
                       "printf '%s ' \"$@\"\n");
  fs::permissions(dir / "bin/git", fs::perms::owner_all);
  auto h = host(false);
  // The relative entry is dropped before the search, since it would depend on the probed folder.
  // The remaining entries are kept in order and are also what git sees.
  h.env[1].second = "relative/bin:" + (dir / "bin").string() + ":/usr/bin";
  const auto out = io.run(test::on_strand(git_trust::probe({"rev-parse"}, (dir / "r").string(), h)));
  // The two overrides stand before the subcommand, where git expects its general options.
  EXPECT_EQ(out, (dir / "bin").string() + ":/usr/bin|unset|" + home.string() +
                     "|-c core.fsmonitor=false -c core.hooksPath=/dev/null rev-parse ");

  // The description of the process is checked without starting it, so /f does not have to exist.
  const ProcSpec sandboxed = git_trust::probe_spec({"rev-parse"}, "/f", host(true));
  EXPECT_EQ(sandboxed.program, sandbox::launcher_path());
  // The launcher takes the profile after -p and then the command to run, which is the same git
  // command line as without the sandbox.
  EXPECT_EQ(sandboxed.args, (std::vector<std::string>{"-p", std::string(sandbox::kProbeProfile), "git", "-c",
                                                      "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                                      "rev-parse"}));
  EXPECT_EQ(sandboxed.cwd, std::optional<std::string>("/f"));
  EXPECT_EQ(sandboxed.timeout_ms, 5000u);
  EXPECT_EQ(sandboxed.max_output, 1048576u);
  EXPECT_TRUE(sandboxed.null_stdin && sandboxed.null_stderr);
}

TEST_F(GitTrustTest, ProbeGivesNothingForAFailedRun) {
  fs::create_directories(dir / "plain");
  EXPECT_EQ(probe(dir / "plain", {"rev-parse", "--git-dir"}, false), nullopt);   // exit 128
  EXPECT_EQ(probe(dir / "missing", {"--version"}, false), nullopt);              // no such folder
  auto h = host(false);
  h.env[1].second = (dir / "nowhere").string();  // PATH without git
  EXPECT_EQ(io.run(test::on_strand(git_trust::probe({"--version"}, dir.str(), h))), nullopt);
}

TEST_F(GitTrustTest, DecideRefusesWhatHasNoRealPathOrLiesOutsideTheTopLevel) {
  repo(dir / "r");
  fs::create_directories(dir / "other");
  const std::string r = (dir / "r").string(), g = (dir / "r/.git").string();
  // The accepted case comes first; those below change one thing about it at a time.
  EXPECT_EQ(git_trust::decide(r, g, g, r, nullopt), trusted(dir / "r/.git", dir / "r/.git"));
  // A directory that no longer exists cannot be resolved, and an unresolved path is not trusted
  // even when the others are fine.
  EXPECT_EQ(git_trust::decide(r, g, (dir / "gone").string(), r, nullopt), nullopt);
  EXPECT_EQ(git_trust::decide((dir / "gone").string(), g, g, r, nullopt), nullopt);
  // The folder is neither the top level nor below it.
  EXPECT_EQ(git_trust::decide((dir / "other").string(), g, g, r, nullopt), nullopt);
  // The top level's .git directory is not the reported git directory.
  repo(dir / "other");
  // This time the folder is below the top level given, so the earlier reason for a refusal does
  // not apply.
  fs::create_directories(dir / "other/sub");
  EXPECT_EQ(git_trust::decide((dir / "other/sub").string(), g, g, (dir / "other").string(), nullopt), nullopt);
}

TEST_F(GitTrustTest, Backlink) {
  fs::create_directories(dir / "g");
  fs::create_directories(dir / "wt");
  // The content does not matter here: the back link has to lead to an existing file, and the cases
  // do not depend on what it says.
  dir.write("wt/.git", "gitdir: x\n");
  const std::string g = (dir / "g").string();
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no gitdir file
    std::optional<std::string> expected;
  };
  const std::string wt_git = (dir / "wt/.git").string();
  // In the relative case ../wt/.git is taken from the git directory g and comes back as an
  // absolute path. The oversized file has 4097 blanks before a valid path, so trimming alone would
  // accept it and the size is what rules it out.
  const Case cases[] = {
      {"absolute, trimmed", " \t" + wt_git + "\n", wt_git},
      {"relative to the git directory", "../wt/.git\n", wt_git},
      {"blank", " \n", nullopt},
      {"leads nowhere", (dir / "gone/.git").string(), nullopt},
      {"too large", std::string(4097, ' ') + wt_git, nullopt},
      {"no file", nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, which also sets up the case without a file.
    fs::remove(dir / "g/gitdir");
    if (c.content) dir.write("g/gitdir", *c.content);
    EXPECT_EQ(git_trust::backlink(g), c.expected);
  }
  // A link in place of the file is not read.
  fs::remove(dir / "g/gitdir");
  // The link's target holds a path that would be accepted from a plain file, so the refusal comes
  // from the link.
  dir.write("real-gitdir", wt_git);
  fs::create_symlink(dir / "real-gitdir", dir / "g/gitdir");
  EXPECT_EQ(git_trust::backlink(g), nullopt);
}

TEST(GitConfigReads, ParsesTheListing) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string output;
    List expected;
  };
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // One record of the listing: the origin, a NUL, then the key and its value separated by a
  // newline, then another NUL.
  const auto entry = [&](std::string origin, std::string key_value) { return origin + nul + key_value + nul; };
  // For example, ../more.inc included from /h/conf/main is taken from /h/conf and becomes
  // /h/more.inc. A key without a newline has no value, and the final file:/z has no key after it,
  // so that origin is not counted.
  const Case cases[] = {
      {"origin files in order, each once; other keys only add their origin",
       entry("file:/h/.gitconfig", "user.name\nDev") + entry("file:/r/.git/config", "core.bare\nfalse") +
           entry("file:/h/.gitconfig", "user.email\nd@e"),
       {"/h/.gitconfig", "/r/.git/config"}},
      {"tilde-slash below the home folder; absolute values normalised",
       entry("file:/h/.gitconfig", "include.path\n~/extra.inc") +
           entry("file:/h/.gitconfig", "core.excludesfile\n/etc/../ignore"),
       {"/h/.gitconfig", "/home/u/extra.inc", "/ignore"}},
      {"relative include from a file origin resolves against its folder",
       entry("file:/h/conf/main", "includeif.gitdir:~/w/.path\n../more.inc"),
       {"/h/conf/main", "/h/more.inc"}},
      {"relative include without a file origin, relative excludes file, other tilde forms: skipped",
       entry("command line:", "include.path\nrel.inc") + entry("file:/h/c", "core.excludesfile\nignore") +
           entry("file:/h/c", "core.attributesfile\n~bob/attrs") + entry("file:/h/c", "include.path\n~"),
       {"/h/c"}},
      {"file origins normalised; a relative one is none",
       entry("file:/h/./a/../c", "include.path\nx.inc") + entry("file:rel/c", "include.path\ny.inc"),
       {"/h/c", "/h/x.inc"}},
      {"valueless and empty entries, and a last unpaired field",
       entry("file:/h/c", "include.path") + entry("file:/h/c", "include.path\n") + "file:/z",
       {"/h/c"}},
      {"include keys: only those of the include sections ending in .path",
       entry("file:/h/c", "include.other\n/a") + entry("file:/h/c", "includeif.path\n/b") +
           entry("file:/h/c", "xincludeif.x.path\n/c") + entry("file:/h/c", "core.attributesfile\n/d"),
       {"/h/c", "/b", "/d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(git_trust::parse_git_config_reads(c.output, "/home/u"), c.expected);
  }

  // The result is limited to 32 paths, and the origin file takes one of them. Of the 40 includes,
  // 0 to 30 fit and the rest are dropped.
  std::string many;
  List first;
  for (int i = 0; i < 40; ++i) {
    many += entry("file:/h/c", "include.path\n/inc/" + std::to_string(i));
    if (first.empty()) first.push_back("/h/c");
    if (first.size() < 32) first.push_back("/inc/" + std::to_string(i));
  }
  EXPECT_EQ(git_trust::parse_git_config_reads(many, "/home/u"), first);
}

}  // namespace
}  // namespace qvn
