// Preloaded into the sandbox launcher by its fault-injection test: fails one chosen call once, so
// the test can show that every set-up step that fails ends the launch. Active only in the launcher
// itself (not in bubblewrap or the sandboxed program, which inherit the preload), in the stage the
// test names:
//   QVN_FAULT_CALL   the call: a libc function's name, or "syscall:NR" for raw system calls
//   QVN_FAULT_AT     which call of that name fails (1 = the first)
//   QVN_FAULT_STAGE  "outer" (the launcher started by the caller) or "inner" (its second stage, in
//                    the dynamically linked twin the test runs: a static program takes no preload)
//   QVN_FAULT_ERRNO  the error number the failed call reports
//   QVN_FAULT_LOG    a file that gets one line when the fault fired

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the settings and the counter that all the wrappers share. A default-built Fault is
// inactive, so every early return in load() leaves the wrappers passing calls straight through. A
// forked child gets its own copy, so parent and child count separately from then on.
struct Fault {
  bool active = false;
  char call[64] = {};
  long at = 0;
  long seen = 0;
  // Stays in force when QVN_FAULT_ERRNO is not set.
  int error = EIO;
  char log[4096] = {};
};

// Builds the state from the environment and the name of the running program. Call, position and
// stage are required; the error number and the log are optional.
Fault load() {
  Fault f;
  const char* call = std::getenv("QVN_FAULT_CALL");
  const char* at = std::getenv("QVN_FAULT_AT");
  const char* stage = std::getenv("QVN_FAULT_STAGE");
  if (call == nullptr || at == nullptr || stage == nullptr) return f;
  char exe[4096];
  using ReadlinkFn = ssize_t (*)(const char*, char*, size_t);
  // Looked up past this library: a plain readlink would enter the wrapper below, which calls
  // fault() while its static is still being built by this very function.
  static const auto real_readlink = reinterpret_cast<ReadlinkFn>(dlsym(RTLD_NEXT, "readlink"));
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = real_readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return f;
  exe[n] = '\0';
  const char* base = std::strrchr(exe, '/');
  if (base == nullptr) return f;
  const bool outer = std::strcmp(base + 1, "qvn-sandbox-exec") == 0;
  const bool inner = std::strcmp(base + 1, "qvn-sandbox-init") == 0;
  // Only the exact word "inner" selects the second stage; any other value means the outer one.
  // With "inner" set, a process named qvn-sandbox-exec therefore stays inactive.
  if (!(std::strcmp(stage, "inner") == 0 ? inner : outer)) return f;
  std::snprintf(f.call, sizeof f.call, "%s", call);
  f.at = std::atol(at);
  if (const char* e = std::getenv("QVN_FAULT_ERRNO")) f.error = std::atoi(e);
  if (const char* l = std::getenv("QVN_FAULT_LOG")) std::snprintf(f.log, sizeof f.log, "%s", l);
  // atol gives 0 for text that is no number, so such a position, like zero or a negative one,
  // injects nothing.
  f.active = f.at > 0;
  return f;
}

Fault& fault() {
  // Loaded at the first wrapped call and kept for the life of the process; later changes to the
  // environment have no effect.
  static Fault f = load();
  return f;
}

// True (errno set) when this call is the one to fail.
bool fails(const char* name) {
  Fault& f = fault();
  // The order matters: the counter moves only for an active fault and a matching name. With at =
  // 3, the first two calls pass, the third fails, and the fourth makes seen 4, which no longer
  // matches.
  if (!f.active || std::strcmp(name, f.call) != 0 || ++f.seen != f.at) return false;
  // The test deletes this file before each launch and takes its absence to mean that the stage
  // makes fewer than `at` such calls, which ends its loop.
  if (f.log[0] != '\0') {
    using OpenFn = int (*)(const char*, int, ...);
    // The real open and write are used so that logging does not count as calls made by the
    // launcher.
    static const auto real_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    const int fd = real_open(f.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[128];
      // The name equals f.call, so it has at most 63 characters; with a space, up to 19 digits and
      // the newline, the line fits in 128 bytes.
      const int n = std::snprintf(line, sizeof line, "%s %ld\n", name, f.at);
      using WriteFn = ssize_t (*)(int, const void*, size_t);
      static const auto real_write = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
      // A failed write is ignored; the chosen call still fails.
      if (real_write(fd, line, static_cast<size_t>(n)) < 0) {
      }
      ::close(fd);
    }
  }
  // Set last, because the logging calls above may change errno themselves.
  errno = f.error;
  return true;
}

// Finds the definition that follows this library in the search order, normally libc's. Fn must
// match that function's signature exactly, since the cast is unchecked.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defines an exported function that replaces the libc one. `params` and `args` carry their own
// parentheses, so dup2 gives the pointer type int(*)(int a, int b) and the call real(a, b). The
// name serves both the lookup and the match against QVN_FAULT_CALL. A failed call never reaches
// the real function, so it has no side effects.
#define QVN_WRAP(ret, name, params, args, failed)                  \
  extern "C" ret name params {                                     \
    static const auto real = next<ret(*) params>(#name);           \
    if (fails(#name)) return failed;                               \
    return real args;                                              \
  }

// The last argument is what the real function returns on error: -1, or nullptr for those returning
// pointers. For readdir, nullptr also marks the end of a folder, and only errno tells the two
// apart. A call without a wrapper here or below cannot be made to fail.
QVN_WRAP(int, fstat, (int fd, struct stat* st), (fd, st), -1)
QVN_WRAP(int, fstat64, (int fd, struct stat64* st), (fd, st), -1)
QVN_WRAP(int, lstat, (const char* p, struct stat* st), (p, st), -1)
QVN_WRAP(int, stat, (const char* p, struct stat* st), (p, st), -1)
QVN_WRAP(int, statx, (int d, const char* p, int f, unsigned m, struct statx* s), (d, p, f, m, s), -1)
QVN_WRAP(int, statvfs, (const char* p, struct statvfs* s), (p, s), -1)
QVN_WRAP(int, statfs, (const char* p, struct statfs* s), (p, s), -1)
QVN_WRAP(ssize_t, readlink, (const char* p, char* b, size_t n), (p, b, n), -1)
QVN_WRAP(ssize_t, readlinkat, (int d, const char* p, char* b, size_t n), (d, p, b, n), -1)
QVN_WRAP(int, pipe2, (int* fds, int flags), (fds, flags), -1)
QVN_WRAP(int, socketpair, (int d, int t, int p, int* fds), (d, t, p, fds), -1)
QVN_WRAP(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f), -1)
QVN_WRAP(pid_t, fork, (), (), -1)
QVN_WRAP(int, execv, (const char* p, char* const* a), (p, a), -1)
QVN_WRAP(int, memfd_create, (const char* n, unsigned f), (n, f), -1)
QVN_WRAP(int, close_range, (unsigned a, unsigned b, int f), (a, b, f), -1)
QVN_WRAP(int, dup2, (int a, int b), (a, b), -1)
QVN_WRAP(off_t, lseek, (int fd, off_t o, int w), (fd, o, w), -1)
QVN_WRAP(int, access, (const char* p, int m), (p, m), -1)
QVN_WRAP(pid_t, getsid, (pid_t p), (p), -1)
QVN_WRAP(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n), -1)
QVN_WRAP(int, fstatat, (int d, const char* p, struct stat* st, int f), (d, p, st, f), -1)
QVN_WRAP(DIR*, opendir, (const char* p), (p), nullptr)
QVN_WRAP(struct dirent*, readdir, (DIR * d), (d), nullptr)
QVN_WRAP(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n), -1)
QVN_WRAP(DIR*, fdopendir, (int fd), (fd), nullptr)
QVN_WRAP(int, mkdirat, (int d, const char* p, mode_t m), (d, p, m), -1)
QVN_WRAP(int, fchmod, (int fd, mode_t m), (fd, m), -1)
QVN_WRAP(int, renameat2, (int a, const char* p, int b, const char* q, unsigned f), (a, p, b, q, f), -1)

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attrs, char* const* argv, char* const* envp) {
  static const auto real = next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                        const posix_spawnattr_t*, char* const*, char* const*)>("posix_spawn");
  if (fails("posix_spawn")) return errno;  // it reports its error as the result
  return real(pid, path, actions, attrs, argv, envp);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  // The mode is read as unsigned, the type in which it travels through the ellipsis. If no bit of
  // the mask is set, 0 is passed on.
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
  va_end(ap);
  if (fails("openat")) return -1;
  return real(dir, path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
  va_end(ap);
  if (fails("open")) return -1;
  return real(path, flags, mode);
}

extern "C" int fcntl(int fd, int cmd, ...) {
  static const auto real = next<int (*)(int, int, ...)>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  // One long is taken and forwarded whatever cmd is, so integer and pointer arguments share a
  // single path.
  const long arg = va_arg(ap, long);
  va_end(ap);
  if (fails("fcntl")) return -1;
  return real(fd, cmd, arg);
}

extern "C" int prctl(int option, ...) {
  static const auto real = next<int (*)(int, ...)>("prctl");
  va_list ap;
  va_start(ap, option);
  // Declarators are initialised from left to right, so a to d keep the caller's order. Reading
  // them inside the call to real would leave that order unspecified.
  const unsigned long a = va_arg(ap, unsigned long), b = va_arg(ap, unsigned long), c = va_arg(ap, unsigned long),
                      d = va_arg(ap, unsigned long);
  va_end(ap);
  if (fails("prctl")) return -1;
  return real(option, a, b, c, d);
}

extern "C" long syscall(long number, ...) {
  static const auto real = next<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  // Linux system calls take at most six arguments, so six slots cover any number.
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  char name[32];
  // Gives each system call number a name and thus its own match: 437 becomes "syscall:437". The
  // longest result, 8 characters of prefix, 20 of number and the terminator, needs 29 of the 32
  // bytes.
  std::snprintf(name, sizeof name, "syscall:%ld", number);
  if (fails(name)) return -1;
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
