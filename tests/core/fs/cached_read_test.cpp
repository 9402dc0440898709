#include "core/fs/cached_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "core/fs/fs_kinds.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

class CachedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cached_read::local_fs(folder.fd())) GTEST_SKIP() << "the temporary folder is not on a local file system";
  }

  std::optional<std::string> read(std::optional<std::string_view> path) const {
    return cached_read::read(folder, path);
  }

  test::TempDir dir;
  Folder folder = *Folder::open(dir.str());
};

TEST_F(CachedReadTest, ASmallCachedFileGivesTheTextTheGatedReadGives) {
  dir.write("a.txt", "hello\n");
  dir.write("sub/b.txt", std::string("bad \xff byte"));
  dir.write("empty.txt", "");
  for (const char* path : {"a.txt", "sub/b.txt", "./sub/../a.txt", "empty.txt"}) {
    const auto text = read(path);
    ASSERT_TRUE(text) << path;
    EXPECT_EQ(*text, *fs_kinds::read(folder, path)) << path;
  }
  EXPECT_EQ(*read((dir / "a.txt").string()), "hello\n");
}

// Everything that is not the plain case is left to the gated road, which words its answer.
TEST_F(CachedReadTest, AnythingButASmallRegularFileReachedWithoutLinksIsLeftToTheGatedRoad) {
  test::TempDir outside;
  outside.write("secret.txt", "no");
  dir.write("sub/inner.txt", "in");
  dir.write("big.txt", std::string(cached_read::kLimit + 1, 'x'));
  fs::create_symlink(outside / "secret.txt", dir / "out-link");
  fs::create_symlink(dir / "sub/inner.txt", dir / "in-link");
  fs::create_directory_symlink(dir / "sub", dir / "sub-link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const std::string elsewhere = (outside / "secret.txt").string();
  const std::optional<std::string_view> cases[] = {
      std::nullopt, "", ".", "sub", "missing.txt", "big.txt", "out-link", "in-link", "sub-link/inner.txt",
      "fifo", "../x", elsewhere, std::string_view("a\0b", 3),
  };
  for (const auto& path : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(read(path)) << (path ? std::string(*path) : "(absent)");
    // A FIFO without a writer is never opened for reading, so nothing waits for one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_EQ(*read("sub/inner.txt"), "in");
}

// Whether every page of the file is out of the page cache.
bool evicted(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const std::size_t size = fs::file_size(path);
  ::fdatasync(fd.get());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string resident((size + page - 1) / page, '\0');
  const bool ok = ::mincore(map, size, reinterpret_cast<unsigned char*>(resident.data())) == 0;
  ::munmap(map, size);
  if (!ok) return false;
  for (const char c : resident)
    if (c & 1) return false;
  return true;
}

TEST_F(CachedReadTest, AFileWhoseDataIsNotInMemoryIsNotReadHere) {
  const auto path = dir.write("cold.txt", std::string(3 * 4096, 'c'));
  if (!evicted(path)) GTEST_SKIP() << "the system kept the file's pages";
  EXPECT_FALSE(read("cold.txt"));
  // The gated read brings it back into memory; then it is read here.
  ASSERT_TRUE(fs_kinds::read(folder, "cold.txt"));
  EXPECT_EQ(read("cold.txt"), std::string(3 * 4096, 'c'));
}

// Memory file systems refuse no-wait reads, so trying them would only cost extra opens.
TEST(CachedReadFs, OnlyLocalDiskFileSystemsQualify) {
  const UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(cached_read::local_fs(proc.get()));
  const UniqueFd shm(::open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (shm) {
    EXPECT_FALSE(cached_read::local_fs(shm.get()));
  }
}

}  // namespace
}  // namespace qvn
