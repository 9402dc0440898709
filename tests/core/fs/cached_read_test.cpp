#include "core/fs/cached_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class KeptReadTest : public CachedReadTest {
 protected:
  std::optional<std::string> read_kept(std::optional<std::string_view> path) {
    return cached_read::read(folder, path, kept.get());
  }
  std::optional<std::string> read_open(std::optional<std::string_view> path) {
    return cached_read::read_open(folder, path, *kept);
  }

  std::shared_ptr<cached_read::OpenFiles> table = std::make_shared<cached_read::OpenFiles>();
  std::unique_ptr<cached_read::OpenFiles::Share> kept = std::make_unique<cached_read::OpenFiles::Share>(table);
};

// A later read of the same file is answered from the kept descriptor, under any name that now
// reaches the file without links; nothing was kept before the first read.
TEST_F(KeptReadTest, ALaterReadOfTheSameFileNeedsNoOpen) {
  dir.write("a.txt", "alpha");
  EXPECT_FALSE(read_open("a.txt"));
  ASSERT_EQ(read_kept("a.txt"), "alpha");
  EXPECT_EQ(read_open("a.txt"), "alpha");
  EXPECT_EQ(read_open("./sub/../a.txt"), "alpha");
  fs::create_hard_link(dir / "a.txt", dir / "same.txt");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  EXPECT_FALSE(read_open("link.txt"));
  EXPECT_EQ(table->size(), 1u);
}

// Whatever happened to the file since its descriptor was kept, the answer is the file as it is
// now or nothing (the pool then reads it afresh): never the old text of a file replaced, nor a
// file whose owner, mode or links changed.
TEST_F(KeptReadTest, AFileChangedSinceItWasKeptIsNeverAnsweredAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> change;
  };
  const Case cases[] = {
      {"rewritten in place", [](const test::TempDir& d) { d.write("f.txt", "new text"); }},
      {"replaced by a rename", [](const test::TempDir& d) {
         d.write("f.tmp", "new text");
         fs::rename(d / "f.tmp", d / "f.txt");
       }},
      {"deleted", [](const test::TempDir& d) { fs::remove(d / "f.txt"); }},
      {"mode changed", [](const test::TempDir& d) {
         fs::permissions(d / "f.txt", fs::perms::owner_write, fs::perm_options::replace);
       }},
      {"replaced by a link to itself", [](const test::TempDir& d) {
         fs::rename(d / "f.txt", d / "moved.txt");
         fs::create_symlink(d / "moved.txt", d / "f.txt");
       }},
      {"grown past the limit", [](const test::TempDir& d) {
         d.write("f.txt", std::string(cached_read::kLimit + 1, 'g'));
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "f.txt");
    fs::remove_all(dir / "moved.txt");
    dir.write("f.txt", "old text");
    ASSERT_EQ(read_kept("f.txt"), "old text") << c.name;
    c.change(dir);
    const auto answer = read_open("f.txt");
    EXPECT_NE(answer, "old text") << c.name;
    if (answer) {
      EXPECT_EQ(*answer, *fs_kinds::read(folder, "f.txt")) << c.name;
    }
  }
  // A file kept again after a change is answered from its new descriptor.
  fs::remove_all(dir / "f.txt");
  dir.write("f.txt", "again");
  ASSERT_EQ(read_kept("f.txt"), "again");
  EXPECT_EQ(read_open("f.txt"), "again");
}

// The table holds a bounded number of descriptors, the least recently used going first; what a
// folder kept is closed when its share goes, and what another folder kept stays.
TEST_F(KeptReadTest, KeepsABoundedNumberOfDescriptorsAndClosesAFoldersOnesWhenItGoes) {
  const std::size_t before = open_descriptors();
  const std::size_t limit = table->limit();
  const std::size_t kFiles = limit + 8;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.write(name, name);
    ASSERT_EQ(read_kept(name), name);
    if (i > 0) {
      ASSERT_EQ(read_open("f0"), "f0") << "the first file, used last, stays";
    }
  }
  EXPECT_EQ(table->size(), limit);
  EXPECT_EQ(open_descriptors(), before + limit);
  EXPECT_EQ(read_open("f0"), "f0");
  EXPECT_FALSE(read_open("f1"));
  EXPECT_EQ(read_open("f" + std::to_string(kFiles - 1)), "f" + std::to_string(kFiles - 1));

  const cached_read::OpenFiles::Share other(table);
  dir.write("other.txt", "other");
  ASSERT_EQ(cached_read::read(folder, "other.txt", &other), "other");
  kept.reset();
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(cached_read::read_open(folder, "other.txt", other), "other");
  EXPECT_FALSE(cached_read::read_open(folder, "f0", other));
}

// Whether this process holds a descriptor of the file `file` names now (also once that file is
// deleted or renamed).
class Held {
 public:
  explicit Held(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  bool operator()() const {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
    }
    return false;
  }

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Waits up to `limit` for `done`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A kept descriptor never holds space its file's users think is gone: a file grown past the
// limit, deleted, or both, is closed by the sweep without being read again; one saved over by a
// rename is closed as soon as its name is read again.
TEST_F(KeptReadTest, AKeptFileThatGrowsOrGoesIsClosed) {
  constexpr auto kSweep = std::chrono::milliseconds(30);
  const auto swept = std::make_shared<cached_read::OpenFiles>(cached_read::OpenFiles::Options{.sweep_every = kSweep});
  const cached_read::OpenFiles::Share share(swept);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const auto grow = [](const fs::path& f) {
    std::ofstream(f, std::ios::app) << std::string(4 * 1024 * 1024, 'g');
  };
  const Case cases[] = {
      {"grown and deleted", [&](const fs::path& f) { grow(f); fs::remove(f); }},
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
      {"grown past the limit", grow},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.write("log.txt", "small");
    const Held held(file);
    ASSERT_EQ(cached_read::read(folder, "log.txt", &share), "small") << c.name;
    ASSERT_TRUE(held()) << c.name;
    c.change(file);
    // Well inside the limit: a few periods on a loaded machine.
    EXPECT_TRUE(within(kSweep * 100, [&] { return !held(); })) << c.name;
    EXPECT_EQ(swept->size(), 0u) << c.name;
    fs::remove(file);
  }

  // A table that sweeps rarely: the name read again closes what it kept for the replaced file.
  const auto rare = std::make_shared<cached_read::OpenFiles>(
      cached_read::OpenFiles::Options{.sweep_every = std::chrono::hours(1)});
  const cached_read::OpenFiles::Share kept_here(rare);
  const Held old_file(dir.write("saved.txt", "old"));
  ASSERT_EQ(cached_read::read(folder, "saved.txt", &kept_here), "old");
  dir.write("saved.tmp", "new");
  fs::rename(dir / "saved.tmp", dir / "saved.txt");
  ASSERT_TRUE(old_file());
  EXPECT_FALSE(cached_read::read_open(folder, "saved.txt", kept_here));
  EXPECT_FALSE(old_file());
  EXPECT_EQ(rare->size(), 0u);
}

// The bound counts bytes as well as descriptors, and a folder keeps its floor whatever other
// folders read.
TEST_F(KeptReadTest, TheBoundCountsBytesAndLeavesEachFolderItsFloor) {
  const auto small = std::make_shared<cached_read::OpenFiles>(
      cached_read::OpenFiles::Options{.limit = 8, .byte_limit = 1000, .floor = 2});
  const cached_read::OpenFiles::Share a(small);
  const cached_read::OpenFiles::Share b(small);
  for (const char* name : {"a1", "a2"}) {
    dir.write(name, std::string(100, 'a'));
    ASSERT_TRUE(cached_read::read(folder, name, &a));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = "b" + std::to_string(i);
    dir.write(name, std::string(300, 'b'));
    ASSERT_TRUE(cached_read::read(folder, name, &b));
    EXPECT_LE(small->bytes(), 1000u);
    EXPECT_LE(small->size(), 8u);
  }
  EXPECT_TRUE(cached_read::read_open(folder, "a1", a));
  EXPECT_TRUE(cached_read::read_open(folder, "a2", a));
  EXPECT_TRUE(cached_read::read_open(folder, "b19", b));
  EXPECT_FALSE(cached_read::read_open(folder, "b0", b));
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
