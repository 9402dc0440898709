#include "sandbox_exec/absent_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/unique_fd.hpp"
#include "core/fs/confined.hpp"
#include "core/js/node_path.hpp"

namespace qvn::sandbox_exec {

namespace {

// The watcher runs on memory it shares with the launcher, with the launcher's thread-local state:
// its own code keeps to system calls and is not instrumented (a sanitizer's per-thread state is
// the launcher's).
#define QVN_WATCHER_CODE __attribute__((no_sanitize("address", "undefined")))

// Leaves only the two descriptors open, so the watcher holds none of the caller's pipes.
QVN_WATCHER_CODE void detach_descriptors(int a, int b) {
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

// What the watcher reads, at the start of its mapping; the rest is its stack. Written once by the
// launcher before the watcher starts.
struct WatchJob {
  int ended;     // reading end of the sandbox's pipe
  int launcher;  // the launcher's pidfd
  std::size_t count;
  char** sweep_argv;  // the sweeper's arguments, null-terminated: argv[3 + 2 * i] is entry i's path
};

constexpr std::size_t kWatcherStack = std::size_t{64} << 10;

// The watcher. Without signal handlers of its own (the launcher installs none) its calls are not
// interrupted, so it reads no errno, which is the launcher's while the launcher runs.
QVN_WATCHER_CODE int watch(void* arg) {
  const WatchJob& job = *static_cast<const WatchJob*>(arg);
  // Its own session: a kill of the command's process group must not end the watcher.
  ::setsid();
  detach_descriptors(job.ended, job.launcher);
  char byte = 0;
  while (::read(job.ended, &byte, 1) > 0) {
  }
  pollfd launcher{job.launcher, POLLIN, 0};
  while (::poll(&launcher, 1, -1) == 0) {
  }
  // The launcher has ended: this process alone uses the memory now, but the launcher may have been
  // killed anywhere (in the middle of an allocation), so the sweep runs in a program of its own.
  for (std::size_t i = 0; i < job.count; ++i) {
    struct stat st {};
    if (::lstat(job.sweep_argv[3 + 2 * i], &st) == 0) {
      char* const no_environment[] = {nullptr};
      ::execve("/proc/self/exe", job.sweep_argv, no_environment);
      break;
    }
  }
  return 0;
}

// The watcher's mapping for `args`: the job, the argument vector and its texts, then the stack.
// Null when it cannot be made; `size` is its length.
WatchJob* map_job(const std::vector<std::string>& args, std::size_t count, int ended, int launcher, std::size_t& size) {
  std::size_t texts = 0;
  for (const auto& a : args) texts += a.size() + 1;
  const std::size_t head = sizeof(WatchJob) + (args.size() + 1) * sizeof(char*) + texts;
  size = (head + 15) / 16 * 16 + kWatcherStack;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* job = new (mapping) WatchJob{ended, launcher, count, nullptr};
  auto** argv = reinterpret_cast<char**>(static_cast<std::byte*>(mapping) + sizeof(WatchJob));
  char* text = reinterpret_cast<char*>(argv + args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = text;
    std::memcpy(text, args[i].c_str(), args[i].size() + 1);
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  job->sweep_argv = argv;
  return job;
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
  std::vector<std::string> args = {"qvn-sandbox-exec", kSweepArg};
  for (const auto& entry : entries) {
    char mode[8] = "-";
    if (entry.parent_known) std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(entry.parent_mode & 07777));
    args.insert(args.end(), {mode, entry.path});
  }
  std::size_t size = 0;
  WatchJob* job = map_job(args, entries.size(), ended_.get(), launcher_fd.get(), size);
  if (job == nullptr) return false;
  // The mapping stays with the watcher: it goes when the last process using this memory ends.
  void* stack_top = reinterpret_cast<std::byte*>(job) + size;
  if (::clone(watch, stack_top, CLONE_VM | SIGCHLD, job) < 0) {
    ::munmap(job, size);
    return false;
  }
  ended_.reset();
  return true;
}

bool sweep_from_args(int argc, char** argv) {
  if (argc % 2 != 0) return false;
  std::vector<AbsentEntry> entries;
  for (int i = 0; i < argc; i += 2) {
    AbsentEntry entry{argv[i + 1], 0, false};
    if (std::strcmp(argv[i], "-") != 0) {
      char* end = nullptr;
      const unsigned long mode = std::strtoul(argv[i], &end, 8);
      if (end == argv[i] || *end != '\0' || mode > 07777) return false;
      entry.parent_mode = static_cast<mode_t>(mode);
      entry.parent_known = true;
    }
    if (entry.path.empty() || entry.path.front() != '/') return false;
    entries.push_back(std::move(entry));
  }
  sweep_absent(entries);
  return true;
}

}  // namespace qvn::sandbox_exec
