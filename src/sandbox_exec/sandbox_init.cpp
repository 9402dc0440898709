#include "sandbox_exec/sandbox_init.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/launcher_io.hpp"

extern char** environ;

namespace qvn::sandbox_exec {

namespace {

// Where execvp would find `name` on PATH, found with stat instead of a failing execve per folder;
// `name` itself when it holds a slash. Empty when no folder holds it, errno then saying why.
std::string find_program(const char* name) {
  if (std::strchr(name, '/') != nullptr) return name;
  const char* path = std::getenv("PATH");
  // glibc's own default when PATH is unset.
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int why = ENOENT;
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = end == start ? std::string_view(".") : dirs.substr(start, end - start);
    start = end + 1;
    // Built in a buffer: GCC 12 at -O3 warns falsely (-Wrestrict) on appends to a short string.
    std::vector<char> buf(dir.begin(), dir.end());
    buf.push_back('/');
    buf.insert(buf.end(), name, name + std::strlen(name));
    const std::string candidate(buf.begin(), buf.end());
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    why = EACCES;  // found but not executable: execvp goes on looking, then says so
  }
  errno = why;
  return {};
}

// Starts `path` with the caller's descriptors in the standard places and the signal mask `mask`,
// without copying the first process; the error number when it could not be started.
int spawn(const char* path, char* const* argv, const CallerFds& fds, const sigset_t& mask, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  int rc = ::posix_spawnattr_init(&attrs);
  // The first process's own descriptors are all close-on-exec by now; these take their places.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds.in, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds.out, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds.err, STDERR_FILENO);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attrs, &mask);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawn(&pid, path, &actions, &attrs, argv, environ);
  ::posix_spawnattr_destroy(&attrs);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Whether an error of starting a program is the program's (what execvp reports), not the set-up's.
bool program_error(int error) {
  for (const int e : {ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP, ENAMETOOLONG, E2BIG, ETXTBSY, EISDIR, EPERM, ELIBBAD}) {
    if (error == e) return true;
  }
  return false;
}

// Starts the program as execvp would (found on PATH; a file the kernel cannot execute is run by
// /bin/sh). Reports a program that cannot be started as execvp's failure (exit 71) and any other
// failure as a failure to set up (exit 65), on the caller's standard error.
pid_t start_program(const CallerFds& fds, const sigset_t& mask, char** program) {
  const std::string found = find_program(program[0]);
  int error = found.empty() ? errno : 0;
  pid_t pid = -1;
  if (error == 0) error = spawn(found.c_str(), program, fds, mask, pid);
  if (error == ENOEXEC) {
    std::vector<char*> shell = {const_cast<char*>("/bin/sh"), const_cast<char*>(found.c_str())};
    for (char** p = program + 1; *p != nullptr; ++p) shell.push_back(*p);
    shell.push_back(nullptr);
    error = spawn(shell[0], shell.data(), fds, mask, pid);
  }
  if (error == 0) return pid;
  const bool own = program_error(error);
  write_text(fds.err, std::string("sandbox-exec: ") +
                          (own ? std::string("execvp() of '") + program[0] + "' failed: "
                               : std::string("cannot start the program: ")) +
                          std::strerror(error) + "\n");
  std::_Exit(own ? kExitExec : kExitProfile);
}

// Reaps every ended child until the program is among them; its wait status, or nothing when the
// launcher's end of the channel closed first.
std::optional<int> await_program(int channel, int sigfd, pid_t program) {
  pollfd watched[2] = {{sigfd, POLLIN, 0}, {channel, 0, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A pipe's writing end reports an error once no reader is left.
    if ((watched[1].revents & (POLLERR | POLLHUP)) != 0) return std::nullopt;
    if ((watched[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    while (::read(sigfd, &info, sizeof info) > 0) {
    }
    int status = 0;
    for (pid_t pid = 0; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid == program) return status;
    }
  }
}

}  // namespace

void run_as_init(int channel, const CallerFds& fds, char** program) {
  sigset_t child_ends, old_mask;
  ::sigemptyset(&child_ends);
  ::sigaddset(&child_ends, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_ends, &old_mask);
  const UniqueFd sigfd(::signalfd(-1, &child_ends, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) fail(kExitProfile, std::string("signalfd: ") + std::strerror(errno));
  const pid_t child = start_program(fds, old_mask, program);
  // Only the program and what it starts hold the caller's descriptors, so they close when those
  // are done with them, not when the sandbox ends.
  for (const int fd : {fds.in, fds.out, fds.err, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
  const auto status = await_program(channel, sigfd.get(), child);
  // The launcher is gone: ending the namespace's first process ends every process in it.
  if (!status) std::_Exit(kExitProfile);
  // From here on the namespace outlives the launcher while background processes run.
  ::prctl(PR_SET_PDEATHSIG, 0);
  write_text(channel, status_report(*status));
  ::close(channel);
  for (;;) {
    if (::wait(nullptr) < 0 && errno != EINTR) break;
  }
  std::_Exit(0);
}

std::string status_report(int wait_status) {
  // Appended piecewise: GCC 12 at -O3 reports a false -Wrestrict on `text + std::to_string(...)`.
  std::string report(1, kStatusMark);
  report += std::to_string(wait_status);
  report += '\n';
  return report;
}

bool StatusReader::feed(std::string_view chunk, std::string& passed) {
  for (const char c : chunk) {
    if (done_) break;
    if (!in_report_) {
      if (c == kStatusMark) {
        in_report_ = true;
      } else {
        passed += c;
      }
    } else if (c == '\n') {
      done_ = true;
    } else if (c >= '0' && c <= '9' && status_ < (1 << 20)) {
      status_ = status_ * 10 + (c - '0');
    }
  }
  return done_;
}

void end_like(int wait_status) {
  if (WIFEXITED(wait_status)) std::_Exit(WEXITSTATUS(wait_status));
  const int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : SIGKILL;
  // The program's own core file, if any, was written inside; the launcher writes none. Nor does it
  // start dumping one at all: older kernels end every process sharing the dumping one's memory
  // (the launcher's entry watcher) when a dump starts.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace qvn::sandbox_exec
