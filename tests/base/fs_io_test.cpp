/*
 * Tests replacing a file's contents as a whole through replace_file and replace_file_at. A table
 * of cases sets up a fresh folder, does one write and compares the result, the failing step and
 * errno, and the names left behind. Separate tests cover a folder that is renamed while open, a
 * write cut short, a folder without write permission and a file owned by someone else. Some need
 * root and some an ordinary user, so they skip themselves or rerun in an unprivileged process.
 */
#include "base/fs_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Step = fs_io::WriteError::Step;

// lstat describes a link itself rather than its target. The mask 07777 keeps the setuid, setgid
// and sticky bits, which the 04751 case needs.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in the folder: a replacement never leaves its temporary file behind.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the expected lists are written in sorted order too.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t process_umask() {
  // umask() reports the old mask only while setting a new one, so a throwaway value goes in and
  // the old one is put back at once. For that moment the whole process runs with 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

struct ReplaceCase {
  const char* name;
  std::function<void(const test::TempDir&)> before;  // the folder before the write
  fs_io::WriteOptions options;
  // After a successful write "target" holds "new"; otherwise the failure's step and errno.
  bool ok = true;
  // step and err count only when ok is false; successful cases pass {} and 0 as fillers.
  Step step = Step::create;
  int err = 0;
  std::vector<std::string> entries;  // the folder afterwards
  std::function<void(const test::TempDir&)> after;
};

void make_old(const test::TempDir& dir, mode_t mode) {
  dir.write("target", "old");
  // Set separately because the umask would narrow the mode of a newly created file, while this
  // call applies it exactly.
  fs::permissions(dir / "target", static_cast<fs::perms>(mode));
}

TEST(ReplaceFile, FollowsTheRulesForEveryKindOfTarget) {
  // With a umask of 022, the second case expects 0666 & ~022 = 0644.
  const std::vector<ReplaceCase> cases = {
      {"new file with the given mode", [](const test::TempDir&) {}, {.mode = 0640}, true, {}, 0, {"target"},
       [](const test::TempDir& dir) { EXPECT_EQ(mode_of(dir / "target"), 0640u); }},
      {"new file narrowed by the umask", [](const test::TempDir&) {}, {.mode = 0666, .umask = true}, true, {}, 0,
       {"target"},
       [](const test::TempDir& dir) { EXPECT_EQ(mode_of(dir / "target"), 0666u & ~process_umask()); }},
      {"replaced file takes the given mode", [](const test::TempDir& dir) { make_old(dir, 0644); }, {.mode = 0600},
       true, {}, 0, {"target"}, [](const test::TempDir& dir) { EXPECT_EQ(mode_of(dir / "target"), 0600u); }},
      {"replaced file keeps its mode", [](const test::TempDir& dir) { make_old(dir, 04751); },
       {.mode = 0600, .keep = true}, true, {}, 0, {"target"},
       [](const test::TempDir& dir) { EXPECT_EQ(mode_of(dir / "target"), 04751u); }},
      {"a link at the target is replaced, not followed",
       [](const test::TempDir& dir) {
         dir.write("elsewhere", "old");
         fs::create_symlink(dir / "elsewhere", dir / "target");
       },
       {.keep = true}, true, {}, 0, {"elsewhere", "target"},
       [](const test::TempDir& dir) {
         EXPECT_FALSE(fs::is_symlink(dir / "target"));
         EXPECT_EQ(mode_of(dir / "target"), 0600u);  // a link passes on no mode
         EXPECT_EQ(dir.read("elsewhere"), "old");
       }},
      {"a hard-linked target is replaced, never written through",
       [](const test::TempDir& dir) {
         make_old(dir, 0644);
         fs::create_hard_link(dir / "target", dir / "other");
       },
       {.keep = true}, true, {}, 0, {"other", "target"},
       [](const test::TempDir& dir) {
         EXPECT_EQ(dir.read("other"), "old");
         // The new contents sit in a file of their own, so the count falls from 2 to 1 and the
         // other name keeps the old text.
         EXPECT_EQ(fs::hard_link_count(dir / "target"), 1u);
         EXPECT_EQ(mode_of(dir / "target"), 0644u);
       }},
      {"no replacement of an existing file", [](const test::TempDir& dir) { make_old(dir, 0644); },
       {.replace = false}, false, Step::rename, EEXIST, {"target"},
       [](const test::TempDir& dir) { EXPECT_EQ(dir.read("target"), "old"); }},
      {"no replacement of a dangling link",
       [](const test::TempDir& dir) { fs::create_symlink(dir / "missing", dir / "target"); }, {.replace = false},
       false, Step::rename, EEXIST, {"target"},
       [](const test::TempDir& dir) { EXPECT_FALSE(fs::exists(dir / "missing")); }},
      {"a folder at the target stays", [](const test::TempDir& dir) { fs::create_directory(dir / "target"); }, {},
       false, Step::rename, EISDIR, {"target"}, [](const test::TempDir&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    c.before(dir);
    auto written = fs_io::replace_file((dir / "target").string(), "new", c.options);
    // Fatal, because error() below may be read only on a failed result.
    ASSERT_EQ(written.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(dir.read("target"), "new");
    } else {
      EXPECT_EQ(written.error().step, c.step);
      EXPECT_EQ(written.error().err, c.err);
    }
    EXPECT_EQ(names(dir.path()), c.entries);
    c.after(dir);
  }
}

TEST(ReplaceFile, WorksBeneathAnOpenFolder) {
  const test::TempDir dir;
  dir.write("sub/target", "old");
  const UniqueFd folder(::open((dir / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  fs::rename(dir / "sub", dir / "moved");  // the descriptor, not the path, names the folder
  ASSERT_TRUE(fs_io::replace_file_at(folder.get(), "target", "new", {}));
  EXPECT_EQ(dir.read("moved/target"), "new");
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

// A disk that fills while the new contents are written: the write step fails, the old file stays
// whole and the temporary file is gone. The file size limit stands in for the full disk.
TEST(ReplaceFile, FullDiskLeavesTheOldFileWhole) {
  const test::TempDir dir;
  make_old(dir, 0644);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; with it ignored, a write past the limit fails with EFBIG.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. Of the 10000
  // bytes at most 4096 fit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Limit and signal handling are restored right after the write, before an assertion can leave
  // the test with them in place.
  auto written = fs_io::replace_file((dir / "target").string(), std::string(10000, 'x'), {.keep = true});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, Step::write);
  EXPECT_EQ(written.error().err, EFBIG);
  EXPECT_FALSE(written.error().temp.empty());
  EXPECT_EQ(dir.read("target"), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
}

// Root writes into any folder, so this one runs as an ordinary user.
TEST(ReplaceFileAsUser, UnwritableFolderLeavesTheOldFileWhole) {
  const test::TempDir dir;
  make_old(dir, 0644);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto written = fs_io::replace_file((dir / "target").string(), "new", {});
  // Restored before the skip and the assertions, which may return early, so that the folder's
  // contents can be removed again.
  fs::permissions(dir.path(), fs::perms::owner_all);
  if (test::is_root()) GTEST_SKIP() << "root ignores the folder's mode";
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, Step::create);
  EXPECT_EQ(written.error().err, EACCES);
  EXPECT_EQ(dir.read("target"), "old");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
}

TEST(ReplaceFileAsUser, RunsUnprivileged) {
  // The filter matches the test above but not this one, so the rerun does not start itself again.
  const auto rerun = test::rerun_unprivileged("ReplaceFileAsUser.UnwritableFolder*");
  if (!rerun) GTEST_SKIP() << "already unprivileged";
  EXPECT_EQ(rerun->status, 0) << rerun->output;
  // A skipped test also exits with 0, so the summary line has to show that one really passed.
  EXPECT_NE(rerun->output.find("[  PASSED  ] 1 test"), std::string::npos) << rerun->output;
}

// Another user's file keeps its owner and group.
TEST(ReplaceFile, KeepsTheOwnerOfAnotherUsersFile) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to give the file away";
  const test::TempDir dir;
  make_old(dir, 0640);
  ASSERT_EQ(::chown((dir / "target").c_str(), 65534, 65534), 0);
  // Root creates the replacement, so without an explicit change of owner it would belong to root.
  ASSERT_TRUE(fs_io::replace_file((dir / "target").string(), "new", {.keep = true}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace qvn
