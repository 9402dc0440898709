/*
 * Checks the handing over of a key through a FIFO: consume() reads the entry at a path until the
 * writer closes it and puts the key into a Keychain over an in-memory store. A case makes an
 * entry, usually starts a writer thread, calls consume() on the test thread, then looks at the
 * result, the store and whether the entry is gone. The FIFO must exist before its writer starts,
 * because the writer retries only while no reader is there and gives up on any other open error.
 * The closing table tests the rule for acceptable keys by itself.
 */
#include "app/key_handoff.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "support/lateness.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A short limit keeps the waiting cases fast; the reader treats it like the real 3 s.
constexpr std::chrono::milliseconds kLimit = 400ms;

// A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
// goes on.
void make_fifo(const fs::path& p, mode_t mode) {
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);  // exactly this mode, whatever the umask
}

// The writer side of the FIFO: opens it as soon as a reader has it open (never blocking a test
// whose reader refuses to open), then hands the descriptor to `act` and closes it.
std::jthread writer(const fs::path& p, std::function<void(int fd)> act) {
  // The thread can outlive this call, so it owns a copy of the path and the moved action.
  // Destroying the jthread requests a stop and joins, which ends the retries of a writer whose
  // reader never opened.
  return std::jthread([p, act = std::move(act)](std::stop_token stop) {
    int fd = -1;
    while (!stop.stop_requested()) {
      fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Opening a FIFO for writing without blocking fails with ENXIO while it has no reader, and
      // only that is retried. A missing path, for example, leaves the loop with fd at -1.
      if (fd >= 0 || errno != ENXIO) break;
      std::this_thread::sleep_for(1ms);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    // O_NONBLOCK is cleared by now, so a write larger than the free space in the pipe waits for
    // the reader instead of failing with EAGAIN.
    act(fd);
    ::close(fd);
  });
}

// Loops because write() may take only part of the data. An error or a zero return ends it without
// telling the caller, so tests judge by what the reader received.
void write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Counts user and system time of the calling thread alone, so the writer thread adds nothing. It
// measures the reader because the tests call consume() on this same thread.
std::chrono::microseconds thread_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto t = [](const timeval& v) { return std::chrono::seconds(v.tv_sec) + std::chrono::microseconds(v.tv_usec); };
  return t(usage.ru_utime) + t(usage.ru_stime);
}

class KeyHandoffTest : public ::testing::Test {
 protected:
  KeyHandoff::Result consume() { return KeyHandoff::consume(path, keychain, kLimit); }
  // lstat does not follow links, so a symlink left at the path still counts as present, even with
  // a missing target.
  bool gone() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0;
  }

  // Members are built from top to bottom: path needs dir, and keychain needs store.
  test::TempDir dir;
  fs::path path = dir / "key-handoff";
  MemorySecretStore store;
  Keychain keychain{store};
};

TEST_F(KeyHandoffTest, NothingThereIsNotReceivedAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(consume(), KeyHandoff::Result::not_received);
  EXPECT_LT(Clock::now() - start, kLimit);
  EXPECT_EQ(store.writes(), 0);
}

TEST_F(KeyHandoffTest, AKeyWrittenAndClosedIsStoredAndTheFifoRemoved) {
  make_fifo(path, 0600);
  auto w = writer(path, [](int fd) { write_all(fd, "qvn_live_key-123"); });
  EXPECT_EQ(consume(), KeyHandoff::Result::received);
  EXPECT_EQ(store.stored(), "qvn_live_key-123");
  EXPECT_EQ(keychain.load(), "qvn_live_key-123");
  EXPECT_TRUE(gone());
}

TEST_F(KeyHandoffTest, AKeyWrittenInPartsIsReadUntilTheWriterCloses) {
  make_fifo(path, 0600);
  auto w = writer(path, [](int fd) {
    write_all(fd, "first-half");
    // The pause leaves the FIFO empty but open. A reader that took an empty pipe for the end would
    // store only "first-half".
    std::this_thread::sleep_for(100ms);
    write_all(fd, "-second-half");
  });
  EXPECT_EQ(consume(), KeyHandoff::Result::received);
  EXPECT_EQ(store.stored(), "first-half-second-half");
}

TEST_F(KeyHandoffTest, KeyOf512BytesIsReceivedAnd513AreRefused) {
  // 512 is the largest accepted size and 513 is one byte over. With 5000, too, the key must be
  // refused whole, not cut down to 512.
  for (const std::size_t size : {std::size_t{512}, std::size_t{513}, std::size_t{5000}}) {
    make_fifo(path, 0600);
    // Clears the key of the round before; otherwise the 513 case would find the 512-byte key still
    // stored.
    store.set_stored(std::nullopt);
    auto w = writer(path, [size](int fd) { write_all(fd, std::string(size, 'k')); });
    const auto expected = size == 512 ? KeyHandoff::Result::received : KeyHandoff::Result::not_received;
    EXPECT_EQ(consume(), expected) << size;
    EXPECT_EQ(store.stored().has_value(), size == 512) << size;
    EXPECT_TRUE(gone()) << size;
  }
}

TEST_F(KeyHandoffTest, AKeyTheStoreRefusesIsStillUsedByThisProcess) {
  make_fifo(path, 0600);
  store.set_stored("old");
  store.fail_writes(kSecretLocked);
  auto w = writer(path, [](int fd) { write_all(fd, "handed-over"); });
  EXPECT_EQ(consume(), KeyHandoff::Result::received);
  // The store keeps "old" while load() answers "handed-over", so the keychain must hold the new
  // key independently of the failed write.
  EXPECT_EQ(store.stored(), "old");
  EXPECT_EQ(keychain.load(), "handed-over");
}

TEST_F(KeyHandoffTest, UntrustedEntriesAreRefusedAndRemoved) {
  const fs::path target = dir / "elsewhere";
  // The entries fail by permission bits, by file type or by being a link. They share one path, so
  // each is made only when its turn comes in the loop and must be cleared before the next.
  const std::vector<std::pair<std::string, std::function<void()>>> entries = {
      {"fifo 0644", [&] { make_fifo(path, 0644); }},
      {"fifo 0660", [&] { make_fifo(path, 0660); }},
      {"fifo 0700", [&] { make_fifo(path, 0700); }},
      {"regular file 0600",
       [&] {
         // The mode is then set to 0600, so that only the file type speaks against this entry.
         dir.write("key-handoff", "qvn_live_key");
         ::chmod(path.c_str(), 0600);
       }},
      {"link to a fifo 0600",
       [&] {
         make_fifo(target, 0600);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
  };
  for (const auto& [what, make] : entries) {
    make();
    // A writer stands ready in case the reader wrongly opens the entry.
    auto w = writer(what.starts_with("link") ? target : path, [](int fd) { write_all(fd, "qvn_live_key"); });
    EXPECT_EQ(consume(), KeyHandoff::Result::not_received) << what;
    // The target of a link stays in place without a reader, so its writer would keep getting
    // ENXIO; the stop request ends those retries.
    w.request_stop();
    EXPECT_EQ(store.writes(), 0) << what;
    if (what == "directory") {
      EXPECT_TRUE(fs::is_directory(path)) << "unlink leaves a folder alone";
      fs::remove(path);
      continue;
    }
    EXPECT_TRUE(gone()) << what;
  }
  EXPECT_TRUE(fs::exists(target)) << "a link is removed, never its target";
}

TEST_F(KeyHandoffTest, AFifoOfAnotherOwnerIsRefusedAndRemoved) {
  if (::getuid() != 0) GTEST_SKIP() << "making a FIFO owned by another user needs root";
  make_fifo(path, 0600);
  // The mode stays 0600, so the owner is the one thing wrong with this FIFO.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto w = writer(path, [](int fd) { write_all(fd, "qvn_live_key"); });
  EXPECT_EQ(consume(), KeyHandoff::Result::not_received);
  w.request_stop();
  EXPECT_TRUE(gone());
  EXPECT_EQ(store.writes(), 0);
}

TEST_F(KeyHandoffTest, AWriterThatNeverComesRunsIntoTheLimit) {
  make_fifo(path, 0600);
  const auto start = Clock::now();
  EXPECT_EQ(consume(), KeyHandoff::Result::not_received);
  const auto took = Clock::now() - start;
  // The lower bound shows that the reader did not give up early; the upper one allows for a late
  // wake-up.
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, kLimit + test::kLoadLateness);  // the writer never comes
  EXPECT_TRUE(gone());
}

TEST_F(KeyHandoffTest, AWriterThatOpensButNeverWritesRunsIntoTheLimit) {
  make_fifo(path, 0600);
  // A silent writer that stays open gives the reader neither data nor an end of file, so only the
  // limit can end consume(). The flag must be set before the test leaves its scope: the action
  // ignores the stop request, and the join would otherwise never return.
  std::atomic<bool> done = false;
  auto w = writer(path, [&](int) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  EXPECT_EQ(consume(), KeyHandoff::Result::not_received);
  done = true;
  EXPECT_TRUE(gone());
}

TEST_F(KeyHandoffTest, AWriterThatClosesAtOnceIsWaitedOutWithoutSpinning) {
  make_fifo(path, 0600);
  // Once this writer has come and gone, every poll of the reader reports a hang-up at once.
  auto w = writer(path, [](int) {});
  const auto cpu_before = thread_cpu_time();
  const auto start = Clock::now();
  EXPECT_EQ(consume(), KeyHandoff::Result::not_received);
  EXPECT_GE(Clock::now() - start, kLimit);
  // A reader polling in a tight loop would burn close to the full 400 ms as CPU time, so less than
  // 120 ms shows that it slept.
  EXPECT_LT(thread_cpu_time() - cpu_before, 120ms) << "the reader slept out its slices";
  EXPECT_TRUE(gone());
}

TEST(KeyHandoffKey, Table) {
  // Looking for ASCII blanks is not enough: the refused keys include control characters, Unicode
  // spaces and separators, an invisible format character and bytes that are not valid UTF-8.
  // Letters outside ASCII are fine, as the Korean entry shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"qvn_live_abc123", true},
      {"키-값", true},
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {"", false},
      {"key\n", false},
      {"key\r", false},
      {"ke y", false},
      {"key\t", false},
      {"key\x7f", false},
      {"key\x01", false},
      {"key\xc2\xa0", false},      // no-break space
      {"key\xe2\x80\x8b", false},  // zero-width space (a format character)
      {"key\xe2\x80\xa8", false},  // line separator
      {"key\xc2\x85", false},      // next line
      {"key\xe3\x80\x80", false},  // ideographic space
      {"key\xff", false},          // not UTF-8
      {"key\xed\xa0\x80", false},  // an encoded surrogate
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(KeyHandoff::acceptable_key(key), ok) << key;
}

}  // namespace
}  // namespace qvn::app
