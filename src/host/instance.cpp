/*
 * Lets one process at a time hold a lock file, which also carries a record of its holder. take
 * retries a held lock until its deadline, then reports a conflict with the path that owner_exe
 * reads from the record. write_owner makes that record and needs a writable descriptor, such as
 * the one in Locked. Closing that descriptor releases the lock.
 */
#include "host/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs_io.hpp"
#include "base/json.hpp"
#include "base/timeout.hpp"
#include "base/utf.hpp"

namespace qvn::instance {

namespace {

enum class Attempt { taken, held, failed };

Attempt try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::taken;
    if (errno == EINTR) continue;
    // Only EWOULDBLOCK means that another holder exists; other errors end take at once, without
    // waiting.
    return errno == EWOULDBLOCK ? Attempt::held : Attempt::failed;
  }
}

// An owner record is a path and a number; anything much longer is not one.
constexpr std::size_t kRecordLimit = 1 << 20;

Outcome conflict(UniqueFd file) { return Conflict{owner_exe(file.get())}; }

}  // namespace

Outcome take(const std::filesystem::path& lock_file, std::uint64_t wait_ms, const std::function<void()>& on_wait) {
  // The file is not truncated on opening, because it may hold the current owner's record.
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the lock.
  UniqueFd file(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return Failed{};
  const auto deadline = timeout::deadline_after(wait_ms);
  Attempt attempt = try_lock(file.get());
  // on_wait runs at most once, and only if there is time left to wait. An attempt follows every
  // sleep, even one that ran past the deadline.
  if (attempt == Attempt::held && timeout::Clock::now() < deadline) {
    on_wait();
    do {
      std::this_thread::sleep_for(kRetryEvery);
      attempt = try_lock(file.get());
    } while (attempt == Attempt::held && timeout::Clock::now() < deadline);
  }
  switch (attempt) {
    case Attempt::taken:
      return Locked{std::move(file)};
    case Attempt::held:
      return conflict(std::move(file));
    case Attempt::failed:
      break;
  }
  return Failed{};
}

std::string current_exe() {
  const auto real = fs_io::realpath("/proc/self/exe");
  return real ? utf::sanitize_utf8(*real) : std::string();
}

bool write_owner(int fd) {
  const nlohmann::json record = {{"exe", current_exe()}, {"pid", static_cast<std::uint64_t>(::getpid())}};
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Truncating first keeps the tail of a longer old record from surviving behind a shorter new
  // one.
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && fs_io::write_all(fd, text) == 0;
}

// An empty result covers every failure, including a record that is still empty because its owner
// has not written it yet.
std::string owner_exe(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  const auto text = fs_io::read_all(fd, kRecordLimit);
  if (!text || !utf::is_valid_utf8(*text)) return {};
  const auto record = json::parse(*text);
  if (!record || !record->is_object()) return {};
  const auto exe = record->find("exe");
  return exe != record->end() && exe->is_string() ? exe->get<std::string>() : std::string();
}

}  // namespace qvn::instance
