/*
 * Tests the lock that lets one host run at a time: a flock on instance.lock, whose content names
 * the holder as JSON. take() ends as Locked with the open file, as Conflict with the exe found in
 * the record, or as Failed when the file cannot be opened. The flock alone decides who owns the
 * instance and the record just supplies a name, so the tests set the two independently.
 */
#include "host/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

class InstanceLock : public ::testing::Test {
 protected:
  // Another host's hold on the lock: a descriptor of its own (flock conflicts per open file).
  UniqueFd hold() {
    UniqueFd fd(::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  std::filesystem::path path() const { return dir / "instance.lock"; }
  instance::Outcome take(std::uint64_t wait_ms) {
    return instance::take(path(), wait_ms, [this] { ++waits; });
  }

  test::TempDir dir;
  // Counts the reports that a wait has begun. Atomic because one test polls it from a second
  // thread while take() runs.
  std::atomic<int> waits{0};
};

TEST_F(InstanceLock, FreeLockIsTakenAtOnceAndRecordsItsOwner) {
  // A record left by a crashed host does not block the lock. Its extra field also shows that
  // write_owner replaces the whole content, since leftover bytes would spoil the comparison below.
  dir.write("instance.lock", "{\"exe\":\"/old/crashed\",\"pid\":1,\"extra\":\"long old record\"}");
  auto outcome = take(0);
  auto* locked = std::get_if<instance::Locked>(&outcome);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(waits, 0);
  ASSERT_TRUE(instance::write_owner(locked->file.get()));
  const std::string exe = instance::current_exe();
  EXPECT_FALSE(exe.empty());
  EXPECT_EQ(dir.read("instance.lock"),
            nlohmann::json({{"exe", exe}, {"pid", ::getpid()}}).dump());
  // The exe comes before the pid because nlohmann's default object type sorts its keys.
  EXPECT_EQ(dir.read("instance.lock").rfind("{\"exe\":\"", 0), 0u);
  EXPECT_EQ(instance::owner_exe(locked->file.get()), exe);
}

TEST_F(InstanceLock, HeldLockWithoutWaitConflictsWithTheOwnersExe) {
  auto other = hold();
  dir.write("instance.lock", "{\"exe\":\"/Applications/Other.app\",\"pid\":7}");
  auto outcome = take(0);
  ASSERT_TRUE(std::holds_alternative<instance::Conflict>(outcome));
  EXPECT_EQ(std::get<instance::Conflict>(outcome).exe, "/Applications/Other.app");
  EXPECT_EQ(waits, 0);  // no wait began
}

TEST_F(InstanceLock, ConflictArgumentIsEmptyForAnUnreadableRecord) {
  auto other = hold();
  // The lock is held in all of these cases, so the outcome stays Conflict; a wrong type, an array,
  // trailing text or invalid UTF-8 just empties the name.
  for (const char* content : {"", "not json", "{\"exe\":5}", "[\"exe\"]", "{\"exe\":\"/a\"} x", "\xff"}) {
    dir.write("instance.lock", content);
    auto outcome = take(0);
    ASSERT_TRUE(std::holds_alternative<instance::Conflict>(outcome)) << content;
    EXPECT_EQ(std::get<instance::Conflict>(outcome).exe, "") << content;
  }
  // Key order and trailing white space do not matter.
  dir.write("instance.lock", "{\"pid\":1,\"exe\":\"/b\"}\n ");
  EXPECT_EQ(std::get<instance::Conflict>(take(0)).exe, "/b");
}

TEST_F(InstanceLock, ShortWaitReportsOnceAndThenConflicts) {
  auto other = hold();
  auto outcome = take(250);
  EXPECT_TRUE(std::holds_alternative<instance::Conflict>(outcome));
  EXPECT_EQ(waits, 1);
}

TEST_F(InstanceLock, ReleaseDuringAnEndlessWaitIsTaken) {
  auto other = hold();
  std::thread release([&] {
    while (waits == 0) std::this_thread::sleep_for(5ms);
    // Keeps the lock for a while after the wait was reported, so that take() has to go on retrying
    // before it succeeds.
    std::this_thread::sleep_for(150ms);
    other.reset();
  });
  // The largest wait never overflows the deadline into the past.
  auto outcome = take(std::numeric_limits<std::uint64_t>::max());
  release.join();
  EXPECT_TRUE(std::holds_alternative<instance::Locked>(outcome));
  EXPECT_EQ(waits, 1);
}

TEST_F(InstanceLock, UnopenableFileFails) {
  // The parent folder does not exist, and take() does not create it.
  EXPECT_TRUE(std::holds_alternative<instance::Failed>(instance::take(dir / "missing" / "instance.lock", 0, [] {})));
}

}  // namespace
}  // namespace qvn
