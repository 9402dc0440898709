/*
 * Forks a root test process, drops the child to an ordinary user and executes the same program
 * again with a test filter. The parent collects the child's output through a pipe and then its
 * exit code.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qvn::test {

bool is_root() { return ::geteuid() == 0; }

std::optional<Rerun> rerun_unprivileged(std::string_view filter) {
  if (!is_root()) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Rerun{};
  const std::string filter_arg = "--gtest_filter=" + std::string(filter);
  const pid_t pid = ::fork();
  if (pid < 0) return Rerun{};
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    // Groups and gid go first, since after setuid the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
    ::setenv("HOME", "/tmp", 1);
    ::setenv("TMPDIR", "/tmp", 1);
    ::chdir("/");
    std::vector<char*> argv{const_cast<char*>("self"), const_cast<char*>(filter_arg.c_str()), nullptr};
    ::execv("/proc/self/exe", argv.data());
    ::_exit(121);
  }
  ::close(out[1]);
  Rerun rerun;
  char buf[4096];
  // Reads to the end before waiting, so a child with much output cannot block on a full pipe.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rerun.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1.
  rerun.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return rerun;
}

}  // namespace qvn::test
