#pragma once
// The instance lock: one host per support folder (that is, per user) at a time. The lock is an
// exclusive flock on `instance.lock`, so it belongs to the open file description and a second host
// in the same process conflicts with the first exactly as one in another process does. While held,
// the file records its owner as {"exe":...,"pid":...}.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "base/unique_fd.hpp"

namespace qvn {

namespace instance {

inline constexpr std::chrono::milliseconds kRetryEvery{100};

// The lock is ours; closing the descriptor releases it.
struct Locked {
  UniqueFd file;
};
// Still held by another host when the wait ended; its owner's executable (possibly empty).
struct Conflict {
  std::string exe;
};
// The file could not be opened or locked for another reason.
struct Failed {};
using Outcome = std::variant<Locked, Conflict, Failed>;

// Opens (creating, never truncating) the lock file and takes the lock, retrying every 100 ms
// until `wait_ms` has passed (a wait beyond the clock's range never ends). `on_wait` is called
// once, when the first attempt finds the lock held and the wait begins.
Outcome take(const std::filesystem::path& lock_file, std::uint64_t wait_ms, const std::function<void()>& on_wait);

// Replaces the file's content with this process's owner record; false on the first I/O error.
bool write_owner(int fd);

// The owner record's "exe" member; empty for anything unreadable.
std::string owner_exe(int fd);

// The canonical path of the running executable; empty when it cannot be had.
std::string current_exe();

}  // namespace instance
}  // namespace qvn
