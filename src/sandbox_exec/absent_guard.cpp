#include "sandbox_exec/absent_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

namespace {

// Leaves only the pidfd open, so the watcher holds none of the caller's pipes.
void detach_descriptors(int keep) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

void wait_for_end(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string blocked_name(const std::string& path, pid_t sandbox) {
  return path + ".sandbox-blocked." + std::to_string(sandbox);
}

void guard_absent_entries(pid_t sandbox, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, sandbox, 0)));
  if (!pidfd) return;
  const pid_t watcher = ::fork();
  if (watcher != 0) return;
  // Its own session: a kill of the command's process group must not end the watcher.
  ::setsid();
  detach_descriptors(pidfd.get());
  wait_for_end(pidfd.get());
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) ::rename(p.c_str(), blocked_name(p, sandbox).c_str());
  }
  std::_Exit(0);
}

}  // namespace qvn::sandbox_exec
