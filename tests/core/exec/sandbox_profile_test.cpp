// The profile texts are compared byte for byte with committed golden files (set
// QVN_UPDATE_GOLDEN=1 to rewrite them after a deliberate change, then review the diff).

#include "core/exec/sandbox_profile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/exec/sandbox.hpp"

namespace qvn::sandbox_profile {
namespace {

const std::string kHome = "/Users/dev";

std::string golden_path(const std::string& name) { return std::string(QVN_TEST_DATA_DIR) + "/sandbox/" + name; }

// Compares the whole text with the golden file, or writes the file and checks nothing. A run in
// update mode therefore says nothing about whether the profiles are right.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = golden_path(name);
  // Being set is enough: an empty value or 0 also switches to rewriting.
  if (std::getenv("QVN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream expected;
  // Copying an empty file this way sets the stream's fail bit, but str() still returns the empty
  // text, so the comparison holds.
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), actual) << "profile differs from " << path;
}

// One set of builder inputs. Each case is built twice and yields name.exec.sb and name.tool.sb, so
// a new row needs two golden files.
struct GoldenCase {
  std::string name;
  std::string root;
  std::optional<GitPaths> trusted;
  std::vector<GitPaths> protected_dirs;
  ToolRead read;
};

TEST(SandboxProfileTest, ProfilesMatchGoldenTexts) {
  const GitPaths plain{"/Users/dev/src/app/.git", "/Users/dev/src/app/.git"};
  const GitPaths linked{"/Users/dev/src/main/.git/worktrees/wt", "/Users/dev/src/main/.git"};
  // The roots lie below the home folder, outside it, at it and above it. "version_managers"
  // repeats .config/mise and mixes in paths inside Documents, outside home and inside the
  // repository, so its text fixes how each is filtered. "user_dirs" and "quoted" contain quotes,
  // which would end a profile string early if left unescaped.
  const std::vector<GoldenCase> cases = {
      {"no_repo", "/Users/dev/src/app", std::nullopt, {}, {}},
      {"plain_repo", "/Users/dev/src/app", plain, {plain}, {}},
      {"linked_worktree", "/Users/dev/src/wt", linked, {linked, {"/Users/dev/src/wt/sub/.git", ""}}, {}},
      {"root_outside_home", "/srv/app", std::nullopt, {}, {}},
      {"root_is_home", "/Users/dev", std::nullopt, {}, {}},
      {"home_inside_root", "/Users", std::nullopt, {}, {}},
      {"version_managers", "/Users/dev/src/mono/pkg", GitPaths{"/Users/dev/src/mono/.git", ""},
       {},
       {{"/Users/dev/.config/mise", "/opt/mise", "/Users/dev/Documents/mise", "/Users/dev/.config/mise",
         "/Users/dev/.local/share/mise/installs"},
        {"/Users/dev/.gitconfig.local", "/etc/gitconfig", "/Users/dev/src/mono/.gitattributes"},
        "/Users/dev/src/mono"}},
      {"user_dirs", "/Users/dev/문서/app", std::nullopt, {},
       {{}, {}, std::nullopt,
        {"/Users/dev/바탕화면", "/Users/dev/문서", "/Users/dev/다운로드", "/Users/dev/사진", "/Users/dev/음악",
         "/Users/dev/비디오", "/data/shared \"docs\""}}},
      {"quoted", "/Users/dev/my \"q\" \\dir", std::nullopt, {{"/Users/dev/my \"q\" \\dir/.git", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_golden(c.name + ".exec.sb",
                  build_sandbox_profile_with(c.root, c.trusted, c.protected_dirs, kHome, false, c.read));
    expect_golden(c.name + ".tool.sb",
                  build_sandbox_profile_with(c.root, c.trusted, c.protected_dirs, kHome, true, c.read));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search moves on by one character, so overlapping matches count: "aa" occurs three times in
// "aaaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SandboxProfileTest, UserDirsComeFromTheDesktopsFile) {
  // Accepted values come back in file order without the trailing slash and carriage return, so the
  // documents entry becomes /Users/dev/문서. $HOMEWORK must not be read as $HOME followed by more
  // text, and a relative path is dropped.
  const std::string text =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n"
      "  XDG_DOCUMENTS_DIR=\"$HOME/문서/\"\r\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"      // the English name is kept private already
      "XDG_MUSIC_DIR=\"$HOME\"\n"                   // disabled: the home folder itself
      "XDG_PICTURES_DIR=\"$HOME/..\"\n"         // above the home folder
      "XDG_VIDEOS_DIR=\"/media/영상 \\\"모음\\\"\"\n"  // absolute, with escaped quotes
      "XDG_TEMPLATES_DIR=\"$HOME/템플릿\"\n"         // not a private folder
      "XDG_PUBLICSHARE_DIR=$HOME/공개\n"
      "XDG_DESKTOP_DIR=\"$HOMEWORK/x\"\n"
      "XDG_DESKTOP_DIR=\"relative\"\n"
      "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n";           // a repeat
  EXPECT_EQ(parse_user_dirs(text, kHome),
            (std::vector<std::string>{kHome + "/바탕화면", kHome + "/문서", "/media/영상 \"모음\""}));
  EXPECT_TRUE(parse_user_dirs("", kHome).empty());
}

TEST(SandboxProfileTest, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(sandbox::kProbeProfile.size(), 100u);
  const auto lines = lines_of(build_sandbox_profile_with("/w", std::nullopt, {}, kHome, false, {}));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], R"((allow file-write* (subpath "/private/tmp") (subpath "/private/var/folders") (subpath "/dev")))");
  EXPECT_EQ(lines[4].size(), 94u);
  const std::string text = build_sandbox_profile_with("/w", std::nullopt, {}, kHome, true, {});
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n(deny network*)\n"), std::string::npos);
}

TEST(SandboxProfileTest, ReadAllowanceIsCapped) {
  ToolRead read;
  // One hundred folders exceed the limit of 64. They are taken in order from v0, so the last one
  // kept is v63, and no room is left for files.
  for (int i = 0; i < 100; ++i) read.dirs.push_back(kHome + "/.tools/v" + std::to_string(i));
  read.dirs.push_back(kHome + "/.tools/v1");  // a repeat
  read.files = {kHome + "/.gitconfig-work"};
  const ToolAllow allow = tool_allow("/srv/app", kHome, read);
  EXPECT_EQ(allow.subpaths.size(), TOOL_LOCATIONS.size() + 64);
  EXPECT_EQ(allow.subpaths.back(), kHome + "/.tools/v63");
  EXPECT_TRUE(allow.literals.empty());  // min(64 - 64, 32) files

  // With 10 folders, 54 places remain, so the file limit of 32 is what cuts the 41 entries.
  read.dirs.resize(10);
  for (int i = 0; i < 40; ++i) read.files.push_back(kHome + "/.gitconfig-" + std::to_string(i));
  EXPECT_EQ(tool_allow("/srv/app", kHome, read).literals.size(), 32u);
}

TEST(SandboxProfileTest, VersionFilesComeFromAtMostSixteenAncestors) {
  std::string root = kHome;
  // This makes 19 folders between home and root, d0 to d18. Starting from the parent of the root
  // and going up, 16 of them are used: d18 down to d3, which is why the last path ends below d3.
  for (int i = 0; i < 20; ++i) root += "/d" + std::to_string(i);
  const ToolAllow deep = tool_allow(root, kHome, {});
  ASSERT_EQ(deep.subpaths.size(), TOOL_LOCATIONS.size() + 16 * VERSION_FILES.size());
  EXPECT_EQ(deep.subpaths[TOOL_LOCATIONS.size()], root.substr(0, root.rfind('/')) + "/mise.toml");
  EXPECT_EQ(deep.subpaths.back(), kHome + "/d0/d1/d2/d3/.python-version");

  // A root directly in the home folder has no folder in between, and the home folder itself does
  // not count. A root outside home adds none either.
  EXPECT_EQ(tool_allow(kHome + "/app", kHome, {}).subpaths.size(), TOOL_LOCATIONS.size());
  EXPECT_EQ(tool_allow("/srv/app", kHome, {}).subpaths.size(), TOOL_LOCATIONS.size());
}

TEST(SandboxProfileTest, GitDenyLines) {
  EXPECT_EQ(git_deny_line({"", "/r/.git"}), std::nullopt);
  // The trailing slash must not make the two paths look different: they are one folder, so the
  // short form with four literals comes out.
  const std::string own = *git_deny_line({"/r/.git", "/r/.git/"});
  EXPECT_EQ(own, R"((deny file-write* (subpath "/r/.git/hooks") (literal "/r/.git/config") (literal "/r/.git"))"
                 R"( (literal "/r/.git/commondir") (literal "/r/.git/config.worktree")))");
  // A literal covers one path only, unlike a subpath, so the folders from the shared one down to
  // the worktree's own get an entry each. That doubles the literals from four to eight.
  const std::string linked = *git_deny_line({"/m/.git/worktrees/w", "/m/.git"});
  EXPECT_EQ(count(linked, "(literal "), 8u);
  EXPECT_NE(linked.find(R"((literal "/m/.git/worktrees") (literal "/m/.git/worktrees/w"))"
                        R"( (literal "/m/.git/worktrees/w/commondir") (literal "/m/.git/worktrees/w/config.worktree")))"),
            std::string::npos);
}

TEST(SandboxProfileTest, PathPredicates) {
  EXPECT_EQ(sbq(R"(/a "b" \c)"), R"("/a \"b\" \\c")");
  struct Case {
    std::string a, b;
    bool within;
  };
  // Containment works on whole path components after cleaning: /ab is not in /a, while /a/./b/ is
  // in /a/b. A path is within itself, and letter case counts.
  for (const auto& c : std::vector<Case>{{"/a/b", "/a", true},
                                         {"/a", "/a/", true},
                                         {"/ab", "/a", false},
                                         {"/a", "/a/b", false},
                                         {"/x", "/", true},
                                         {"/a/./b/", "/a/b", true},
                                         {"/A/b", "/a", false}}) {
    EXPECT_EQ(within(c.a, c.b), c.within) << c.a << " in " << c.b;
  }
  EXPECT_EQ(literal_path("//a//b///"), "/a/b");
  EXPECT_EQ(literal_path("/"), "/");

  struct Guard {
    std::string p;
    bool strict, lenient;
  };
  // The two flags are the results for a third argument of false and true. The lenient form adds
  // paths outside home and folders below a private one. Home, its parent and the private folders
  // themselves fail in both.
  for (const auto& g : std::vector<Guard>{{kHome + "/.nvm", true, true},
                                          {kHome, false, false},
                                          {"/Users", false, false},
                                          {"/opt/tool", false, true},
                                          {kHome + "/Documents", false, false},
                                          {kHome + "/Documents/x", false, true},
                                          {kHome + "/Library", false, false}}) {
    EXPECT_EQ(read_guard(kHome, g.p, false), g.strict) << g.p;
    EXPECT_EQ(read_guard(kHome, g.p, true), g.lenient) << g.p;
  }
}

TEST(SandboxProfileTest, ReachableUnderTheToolScope) {
  // Two scopes over the same home: one for a project folder in it, one with the home folder as
  // root. The second opens ordinary files such as notes.txt but still keeps .ssh and .npmrc
  // closed.
  const ReadScope in_home = tool_read_scope(kHome + "/app", std::nullopt, kHome, {{}, {kHome + "/.gitconfig-work"}, {}});
  const ReadScope home_root = tool_read_scope(kHome, std::nullopt, kHome, {});
  struct Case {
    const ReadScope* scope;
    std::string path;
    bool reachable;
  };
  // Paths outside home are reachable without being listed. A literal opens that file and nothing
  // below it, and .nvm is open although the scope was not given it, since built-in tool locations
  // are included.
  for (const auto& c : std::vector<Case>{{&in_home, "/etc/passwd", true},
                                         {&in_home, kHome + "/app/src/x.ts", true},
                                         {&in_home, kHome + "/.ssh/id_ed25519", false},
                                         {&home_root, kHome + "/.ssh/id_ed25519", false},
                                         {&home_root, kHome + "/.npmrc", false},
                                         {&home_root, kHome + "/notes.txt", true},
                                         {&in_home, kHome + "/notes.txt", false},
                                         {&in_home, kHome + "/.gitconfig-work", true},
                                         {&in_home, kHome + "/.gitconfig-work/x", false},
                                         {&in_home, kHome + "/.nvm/versions/node", true}}) {
    EXPECT_EQ(reachable(*c.scope, c.path), c.reachable) << c.path;
  }
}

TEST(SandboxProfileTest, ReopenSkipsUnsafeExtraRoots) {
  struct Case {
    std::optional<std::string> extra;
    std::size_t size;
  };
  // Size 1 means that only the project root was reopened, size 2 that the extra root was added.
  // The extra one is left out when it is home, holds home, is a private folder or repeats the
  // root, even with a trailing slash.
  for (const auto& c : std::vector<Case>{{std::nullopt, 1},
                                         {"/srv/mono", 2},
                                         {kHome + "/src/mono", 2},
                                         {kHome, 1},
                                         {"/Users", 1},
                                         {kHome + "/Documents", 1},
                                         {kHome + "/src/app/", 1}}) {
    EXPECT_EQ(reopen(kHome + "/src/app", std::nullopt, kHome, c.extra).size(), c.size)
        << c.extra.value_or("(none)");
  }
}

}  // namespace
}  // namespace qvn::sandbox_profile
