/*
 * Checks how requested paths are confined to a base folder: by text alone, by following symbolic
 * links on disk, and when a run folder is picked. The fixture builds `root`, which serves as the
 * base, and a sibling `outside` for links to escape to. Tables pair each request with a path below
 * the base or a refusal, and `expect_case` turns a pair into the exact expected string. Error
 * texts are compared whole, so rewording a message fails these tests too.
 */
#include "core/fs/scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/fs/fs_kinds.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

struct ScopeCase {
  std::optional<std::string> requested;
  std::optional<std::string> resolved;  // below the base ("" for the base); nullopt: refused
};

// The result borrows the characters of `s`, so `s` must outlive it; callers pass table entries
// that last for the whole loop.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Checks one result: the path below `base`, or the refusal `prefix` followed by the request.
void expect_case(const Expected<std::string>& got, const ScopeCase& c, const std::string& base,
                 std::string_view prefix) {
  SCOPED_TRACE(c.requested.value_or("<absent>"));
  if (c.resolved) {
    // A failed ASSERT returns from this helper only, so the caller's loop still goes on to the
    // next case.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, base + *c.resolved);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string(prefix) + scope::shown(view(c.requested)));
  }
}

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "sub");
    fs::create_directories(tmp_ / "outside");
  }
  fs::path root() const { return tmp_ / "root"; }
  std::string base() const { return root().string(); }
  test::TempDir tmp_;
};

TEST_F(ScopeTest, LexicalResolveKeepsPathsInsideTheBaseByText) {
  const std::string b = base();
  // `b + "x/a"` begins with the characters of the base but names a sibling folder, so a plain
  // prefix comparison would wrongly accept it. "a/../../x" enters `a`, returns to the base and
  // then climbs above it.
  const ScopeCase cases[] = {
      {std::nullopt, ""},          {"", ""},           {".", ""},
      {"a/b", "/a/b"},             {b + "/a", "/a"},   {"a/../b", "/b"},
      {"a//b/./c/", "/a/b/c"},     {"a/../../x", {}},  {b + "x/a", {}},
      {"/", {}},                   {"..", {}},         {b + "/../root2", {}},
  };
  for (const auto& c : cases) expect_case(scope::lexical_resolve(b, view(c.requested)), c, b, "폴더 스코프 밖 경로 거부: ");
}

TEST_F(ScopeTest, SafeFromFollowsTheNearestExistingEntry) {
  fs::create_directory_symlink(tmp_ / "outside", root() / "out");
  fs::create_directory_symlink(root() / "sub", root() / "in");
  // A relative target is resolved from the folder holding the link, so "sub" here means
  // `root/sub`.
  fs::create_directory_symlink("sub", root() / "rel");
  const std::string b = base();
  const ScopeCase cases[] = {
      {"new/dir/file", "/new/dir/file"},  // only the base exists
      {"in", "/in"},                      // a link inside stays in the path
      {"in/missing/file", "/in/missing/file"},
      {"rel/x", "/rel/x"},
      {"out", {}},
      {"out/missing/file", {}},
  };
  for (const auto& c : cases) expect_case(scope::safe_from(b, view(c.requested)), c, b, "심링크 스코프 탈출 거부: ");
}

TEST_F(ScopeTest, RealPathFailuresAreNodeTexts) {
  // The link exists but its target does not. Treating it as a missing entry would let the search
  // climb to the base and accept the path; the error names the link, not "dead/below".
  fs::create_symlink(root() / "nowhere", root() / "dead");
  const auto dead = scope::safe_from(base(), "dead/below");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "ENOENT: no such file or directory, realpath '" + base() + "/dead'");

  // The target is relative, so the link points at itself and resolving it cannot end.
  fs::create_symlink("loop", root() / "loop");
  EXPECT_EQ(scope::realpath(base() + "/loop").error(),
            "ELOOP: too many symbolic links encountered, realpath '" + base() + "/loop'");

  // A vanished base is reported on the base.
  const std::string gone = (tmp_ / "gone").string();
  EXPECT_EQ(scope::safe_from(gone, "x").error(), "ENOENT: no such file or directory, realpath '" + gone + "'");
}

TEST_F(ScopeTest, RealPathReplacesInvalidUtf8) {
  // The byte 0xFF cannot occur in UTF-8, so the returned text holds U+FFFD (EF BF BD) in its
  // place.
  const std::string bad = base() + "/bad\xff";
  fs::create_directory(bad);
  EXPECT_EQ(*scope::realpath(bad), base() + "/bad\xEF\xBF\xBD");
}

TEST_F(ScopeTest, PathsWithNulNeverReachTheSystemCutShort) {
  // "sub" exists; "sub\0x" must not be taken for it.
  const auto got = scope::safe_from(base(), std::string_view("sub\0/x", 6));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, base() + std::string("/sub\0/x", 7));
  EXPECT_EQ(scope::realpath(std::string_view("/tmp\0x", 6)).error(),
            "The argument 'path' must be a string, Uint8Array, or URL without null bytes. Received '/tmp\\x00x'");
}

TEST_F(ScopeTest, ResolveBaseRequiresADirectoryInsideTheRoot) {
  // The temporary stream closes at the end of this statement, leaving a regular file that must be
  // refused just like a missing folder.
  std::ofstream(root() / "src") << "file";
  fs::create_directory_symlink(root() / "sub", root() / "in");
  fs::create_directory_symlink(tmp_ / "outside", root() / "out");
  const std::string b = base();
  struct Case {
    std::optional<std::string> folder;
    std::string expect;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, b, true},
      {"sub", b + "/sub", true},
      {"in", b + "/in", true},
      {"src", "실행 폴더가 존재하지 않습니다: src", false},
      {"missing", "실행 폴더가 존재하지 않습니다: missing", false},
      {std::string("sub\0", 4), "실행 폴더가 존재하지 않습니다: " + std::string("sub\0", 4), false},
      {"../x", "폴더 스코프 밖 경로 거부: ../x", false},
      {"out", "심링크 스코프 탈출 거부: out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("<absent>"));
    const auto got = fs_kinds::resolve_base(b, view(c.folder));
    ASSERT_EQ(got.has_value(), c.ok);
    // The check above has ended the test on a mismatch, so the side read here is the one `got`
    // holds.
    EXPECT_EQ(c.ok ? *got : got.error(), c.expect);
  }
}

}  // namespace
}  // namespace qvn
