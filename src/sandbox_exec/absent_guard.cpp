#include "sandbox_exec/absent_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.hpp"
#include "core/fs/confined.hpp"
#include "core/js/node_path.hpp"

namespace qvn::sandbox_exec {

namespace {

// Leaves only the two descriptors open, so the watcher holds none of the caller's pipes.
void detach_descriptors(int a, int b) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  const auto close_between = [](int from, int to) {  // both inclusive
    if (from <= to) ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0u);
  };
  const int lo = a < b ? a : b;
  const int hi = a < b ? b : a;
  close_between(3, lo - 1);
  close_between(lo + 1, hi - 1);
  ::syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0u, 0u);
}

void wait_for_end(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string random_hex() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(70);  // no unpredictable name: better no watcher than a guessable one
    got += static_cast<std::size_t>(n);
  }
  char out[17];
  for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  return std::string(out, 16);
}

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the entry (a folder with everything below it) without following any link.
int remove_entry(const std::string& path) {
  const std::string parent = node_path::dirname(path);
  const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  // A folder the command made unreadable is opened again for the removal.
  ::fchmodat(dir.get(), node_path::basename(path).c_str(), 0700, AT_SYMLINK_NOFOLLOW);
  auto removed = confined::remove_entry(dir.get(), node_path::basename(path), path, {});
  return removed ? 0 : (removed.error().err != 0 ? removed.error().err : EPERM);
}

std::string swept(const AbsentEntry& entry) {
  const std::string& path = entry.path;
  const std::string parent = node_path::dirname(path);
  struct stat now {};
  if (entry.parent_known && ::lstat(parent.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
      (now.st_mode & 07777) != entry.parent_mode)
    ::chmod(parent.c_str(), entry.parent_mode);
  const std::string aside = blocked_name(path);
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 && !exists(path))
    return path + " was created inside the sandbox and is protected: moved to " + aside;
  const int err = remove_entry(path);
  if (!exists(path)) return path + " was created inside the sandbox and is protected: removed";
  return path + " was created inside the sandbox and is protected, but could not be removed: " +
         std::strerror(err != 0 ? err : EEXIST);
}

}  // namespace

std::string blocked_name(const std::string& path) { return path + ".sandbox-blocked." + random_hex(); }

std::vector<AbsentEntry> record_absent(const std::vector<std::string>& paths) {
  std::vector<AbsentEntry> out;
  for (const auto& p : paths) {
    AbsentEntry entry{p, 0, false};
    struct stat st {};
    if (::lstat(node_path::dirname(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      entry.parent_mode = st.st_mode & 07777;
      entry.parent_known = true;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> sweep_absent(const std::vector<AbsentEntry>& entries) {
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    if (exists(entry.path)) lines.push_back(swept(entry));
  }
  return lines;
}

bool AbsentWatch::prepare(const std::vector<AbsentEntry>& entries) {
  if (entries.empty()) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ended_.reset(ends[0]);
  sandbox_end_.reset(ends[1]);
  return true;
}

bool AbsentWatch::start(const std::vector<AbsentEntry>& entries) {
  sandbox_end_.reset();
  if (entries.empty()) return true;
  UniqueFd launcher_fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!launcher_fd) return false;
  const pid_t watcher = ::fork();
  if (watcher != 0) {
    ended_.reset();
    return watcher > 0;
  }
  // Its own session: a kill of the command's process group must not end the watcher.
  ::setsid();
  detach_descriptors(ended_.get(), launcher_fd.get());
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(ended_.get(), &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  wait_for_end(launcher_fd.get());
  sweep_absent(entries);
  std::_Exit(0);
}

}  // namespace qvn::sandbox_exec
