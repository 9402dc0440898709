#include "core/fs/confined.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/fs/fs_kinds.hpp"
#include "core/fs/scope.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Kind = confined::Failure::Kind;

// A folder "root" with a checked sub-folder "d", and a folder "outside" holding files with the
// same names that nothing may read, write or delete.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("root/d/f", "inside");
    tmp_.write("root/d/sub/g", "inside");
    tmp_.write("outside/f", "OUTSIDE");
    tmp_.write("outside/sub/g", "OUTSIDE");
    tmp_.write("outside/secret", "OUTSIDE");
  }
  std::string base() const { return (tmp_ / "root").string(); }
  std::string p(std::string_view rel) const { return base() + "/" + std::string(rel); }
  // Replaces the checked folder "d" with a link to the outside folder.
  void swap_out() const {
    fs::rename(tmp_ / "root/d", tmp_ / "root/d-real");
    fs::create_directory_symlink(tmp_ / "outside", tmp_ / "root/d");
  }
  void expect_outside_untouched() const {
    EXPECT_EQ(tmp_.read("outside/f"), "OUTSIDE");
    EXPECT_EQ(tmp_.read("outside/sub/g"), "OUTSIDE");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(tmp_ / "outside")) ++count;
    EXPECT_EQ(count, 4u);  // f, secret, sub, sub/g
  }
  test::TempDir tmp_;
};

// The swap happens after the scope check accepted the path; each operation still refuses.
TEST_F(ConfinedTest, OperationsRefuseAFolderSwappedAfterTheCheck) {
  ASSERT_TRUE(scope::safe_from(base(), "d/f"));
  ASSERT_TRUE(scope::safe_from(base(), "d/new/x"));
  swap_out();
  const std::string real = base();  // the temporary folder is already a real path

  const auto read = confined::read_file(real, p("d/f"), 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::escaped);

  const auto dirs = confined::make_dirs(real, base(), p("d/new"));
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().kind, Kind::escaped);
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new"));

  const auto listed = confined::open_inside(real, p("d"), O_RDONLY | O_DIRECTORY, "scandir");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, Kind::escaped);
  expect_outside_untouched();
}

TEST_F(ConfinedTest, WriteThroughALinkSwappedToOutsideIsRefused) {
  fs::create_symlink("d/f", tmp_ / "root/link");
  auto dir = confined::make_dirs(base(), base(), base());
  ASSERT_TRUE(dir);
  fs::remove(tmp_ / "root/link");
  fs::create_symlink(tmp_ / "outside/f", tmp_ / "root/link");
  const auto written = confined::write_file(base(), dir->get(), "link", p("link"), "NEW", nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::escaped);
  expect_outside_untouched();
}

TEST_F(ConfinedTest, RemovalNeverFollowsLinks) {
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "root/d/sub/out");
  fs::create_symlink(tmp_ / "outside/f", tmp_ / "root/d/file-link");
  auto dir = confined::open_inside(base(), base(), O_PATH | O_DIRECTORY, "lstat");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(confined::remove_entry(dir->get(), "d", p("d"), nullptr));
  EXPECT_FALSE(fs::exists(tmp_ / "root/d"));
  EXPECT_TRUE(confined::remove_entry(dir->get(), "d", p("d"), nullptr));  // already gone
  expect_outside_untouched();
}

// A parallel command swaps the folder back and forth while the file tools run. Whatever the
// interleaving, nothing outside is read, written or deleted.
TEST_F(ConfinedTest, FileToolsRacingAFolderSwap) {
  fs::rename(tmp_ / "root/d", tmp_ / "root/real");
  fs::create_directory_symlink("real", tmp_ / "root/d");
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string link = p("d");
    const std::string next = p("d.next");
    const std::string outside = (tmp_ / "outside").string();
    for (unsigned i = 0; !stop.load(); ++i) {
      ::symlink(i % 2 == 0 ? outside.c_str() : "real", next.c_str());
      ::rename(next.c_str(), link.c_str());
    }
  });
  const GitGuard guard{base(), {}};
  constexpr int kRounds = 300;
  int inside_reads = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto r = fs_kinds::read(base(), "d/f");
    if (r) {
      EXPECT_EQ(*r, "inside");
      ++inside_reads;
    }
    (void)fs_kinds::write(base(), "d/f", "TkVX", guard);             // "NEW"
    (void)fs_kinds::write(base(), "d/new/x", "TkVX", guard);
    (void)fs_kinds::delete_path(base(), "d/sub", guard);
    const auto listed = fs_kinds::list(base(), "d");
    if (listed) {
      EXPECT_EQ(std::count(listed->begin(), listed->end(), "secret"), 0);
    }
    // Put the inside files back for the next round.
    tmp_.write("root/real/f", "inside");
    tmp_.write("root/real/sub/g", "inside");
  }
  stop = true;
  racer.join();
  expect_outside_untouched();
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new"));
  RecordProperty("inside_reads", inside_reads);
}

// The same kind of swap aimed at the folder's git directory: the protected paths hold too.
TEST_F(ConfinedTest, ProtectedGitPathsRacingAFolderSwap) {
  tmp_.write("root/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.write("root/.git/config", "ORIGINAL");
  tmp_.write("root/.git/hooks/pre-commit", "ORIGINAL");
  fs::create_directory(tmp_ / "root/real");
  fs::create_directory_symlink("real", tmp_ / "root/x");
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string link = p("x");
    const std::string next = p("x.next");
    for (unsigned i = 0; !stop.load(); ++i) {
      ::symlink(i % 2 == 0 ? ".git" : "real", next.c_str());
      ::rename(next.c_str(), link.c_str());
    }
  });
  const GitGuard guard{base(), {GitPaths{p(".git"), p(".git")}}};
  for (int i = 0; i < 300; ++i) {
    (void)fs_kinds::write(base(), "x/config", "TkVX", guard);
    (void)fs_kinds::delete_path(base(), "x/hooks", guard);
    tmp_.write("root/real/hooks/h", "");
  }
  stop = true;
  racer.join();
  EXPECT_EQ(tmp_.read("root/.git/config"), "ORIGINAL");
  EXPECT_EQ(tmp_.read("root/.git/hooks/pre-commit"), "ORIGINAL");
}

}  // namespace
}  // namespace qvn
