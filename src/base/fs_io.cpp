/*
 * Wraps path, descriptor and directory system calls so that failures come back as errno values,
 * and builds whole-file replacement on top of them. Path opens funnel through `open_at`, which
 * rejects NUL bytes, adds close-on-exec and retries interrupted calls. A replacement runs in a
 * fixed order: create a temporary file in the target's directory, set its mode or identity, write,
 * flush and close, then rename. A failure after creation unlinks the temporary name and reports
 * the step that failed. Directory reads work on a descriptor of their own, leaving the caller's
 * untouched.
 */
#include "base/fs_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace qvn::fs_io {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// A pure byte comparison: ".." and links are not resolved. For dir "/a/b", "/a/b/c" is inside, but
// "/a/bc" is not, because the byte after the prefix is 'c' rather than '/'.
bool inside(std::string_view path, std::string_view dir) noexcept {
  if (path.size() == dir.size()) return path == dir;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

namespace {

int stat_path(std::string_view path, struct stat& st, bool follow) noexcept {
  if (has_nul(path)) return EINVAL;
  // Copying the path to get a terminating NUL can throw. The callers are noexcept, so an escaping
  // exception would end the process; it becomes ENOMEM instead.
  try {
    const std::string z(path);
    return (follow ? ::stat(z.c_str(), &st) : ::lstat(z.c_str(), &st)) == 0 ? 0 : errno;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace

int lstat(std::string_view path, struct stat& st) noexcept { return stat_path(path, st, false); }
int stat(std::string_view path, struct stat& st) noexcept { return stat_path(path, st, true); }

Expected<std::string, int> realpath(std::string_view path) {
  if (has_nul(path)) return unexpected(EINVAL);
  // Given a null buffer, realpath allocates the result with malloc, hence `free` as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr),
                                                        &std::free);
  if (!real) return unexpected(errno);
  return std::string(real.get());
}

Expected<UniqueFd, int> open(std::string_view path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path, flags, mode);
}

Expected<UniqueFd, int> open_at(int dirfd, std::string_view name, int flags, mode_t mode) {
  if (has_nul(name)) return unexpected(EINVAL);
  const std::string z(name);
  for (;;) {
    const int fd = ::openat(dirfd, z.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return unexpected(errno);
  }
}

Expected<UniqueFd, int> reopen(int fd, int flags) {
  // The /proc entry is itself a symbolic link, so O_NOFOLLOW would make this open fail with ELOOP.
  return open(proc_fd_path(fd), flags & ~O_NOFOLLOW);
}

std::optional<std::string> fd_path(int fd) {
  std::string buf(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buf.data(), buf.size());
  // readlink neither terminates its result nor reports truncation, so a result that fills the
  // whole buffer counts as cut off and is rejected.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (buf.front() != '/') return std::nullopt;  // pipes, sockets and other anonymous objects
  return buf;
}

// Reads until end of file, growing the buffer to at most `limit` + 1 bytes; that extra byte is how
// too much data is noticed. With limit 100 and expected 0, the buffer starts at 1 byte, grows to
// min(65536, 101) = 101, and a 101st byte gives EFBIG.
Expected<std::string, int> read_all(int fd, std::size_t limit, std::size_t expected) {
  // One byte past the expected size shows the end of the file (or growth) without a second pass.
  std::string out(std::min(expected, limit) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > limit) return unexpected(EFBIG);
      out.resize(std::min(std::max<std::size_t>(used * 2, 65536), limit + 1));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return unexpected(EFBIG);
  out.resize(used);
  return out;
}

int write_all(int fd, std::string_view data) noexcept {
  // A write may take just part of the data, so the view shrinks by what was accepted until nothing
  // is left. Empty data succeeds without a system call.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that keeps returning 0 would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

constexpr int kTempAttempts = 100;
constexpr mode_t kDefaultUmask = 022;

using Replaced = Expected<std::monostate, WriteError>;

// The process umask as the kernel reports it; umask(2) cannot be read without being set, which
// would race with other threads creating files.
mode_t current_umask() {
  auto fd = open("/proc/self/status", O_RDONLY);
  if (!fd) return kDefaultUmask;
  auto text = read_all(fd->get(), 1 << 16);
  if (!text) return kDefaultUmask;
  const std::size_t at = text->find("\nUmask:");
  if (at == std::string::npos) return kDefaultUmask;
  // Skips the newline, the "Umask:" label and the separator after it, then reads octal: "0022"
  // gives 022.
  return static_cast<mode_t>(std::strtoul(text->c_str() + at + 8, nullptr, 8)) & 0777;
}

std::string random_suffix(int attempt) {
  unsigned char bytes[8] = {};
  std::string out = "-";
  // GRND_NONBLOCK makes the call fail rather than wait when the kernel's random source is not
  // ready. The fallback combines process id and attempt number, so names still differ between the
  // attempts of one `make_temp` call.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
    return out + std::to_string(::getpid()) + "-" + std::to_string(attempt);
  constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

struct Temp {
  UniqueFd fd;
  std::string name;
};

Expected<Temp, int> make_temp(int dirfd, std::string_view stem) {
  for (int n = 0; n < kTempAttempts; ++n) {
    std::string name = std::string(stem) + random_suffix(n);
    auto fd = open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return Temp{std::move(*fd), std::move(name)};
    // A name collision just leads to another suffix; other errors would recur with a new name, so
    // they end the loop at once.
    if (fd.error() != EEXIST) return unexpected(fd.error());
  }
  return unexpected(EEXIST);
}

// Gives `fd` the owner, group and permission bits of `old`; 0 or the errno (EPERM when the
// system silently kept something else).
int take_over_identity(int fd, const struct stat& old) {
  // Owner first: changing it clears the set-id bits that the mode then puts back.
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
  if (::fchmod(fd, old.st_mode & 07777) != 0) return errno;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  const bool same = now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777);
  return same ? 0 : EPERM;
}

// Runs on the still empty temporary file, so a refused identity stops the replacement before data
// is written. With `keep`, a target that is missing, or is a link or other non-regular entry,
// passes nothing on and the mode from `options` applies.
int set_mode(int fd, int dirfd, const std::string& name, const WriteOptions& options) {
  if (options.keep) {
    struct stat old {};
    if (::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
      return take_over_identity(fd, old);
  }
  // For example, mode 0666 under umask 022 gives 0644.
  const mode_t mode = options.umask ? options.mode & ~current_umask() : options.mode;
  if (mode == 0600) return 0;  // what the temporary file was made with
  return ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
}

// Returns the first error, so a failed fsync is not masked by the close. The descriptor is
// released before closing so that its owner cannot close the same number again.
int flush_and_close(UniqueFd& fd) noexcept {
  int err = ::fsync(fd.get()) == 0 ? 0 : errno;
  // After a failed close the descriptor is gone all the same; EINTR does not lose the data.
  if (::close(fd.release()) != 0 && errno != EINTR && err == 0) err = errno;
  return err;
}

int put_in_place(int dirfd, const std::string& temp, const std::string& name, bool replace) {
  if (replace) return ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL alone leads to the hard-link fallback; other errors, such as EEXIST for an existing
  // target, are final.
  if (errno != EINVAL) return errno;
  // A file system without the no-replace rename: a new hard link fails on an existing entry too,
  // and the temporary name is removed afterwards.
  return ::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

Replaced replace_file_at(int dirfd, std::string_view name, std::string_view bytes, const WriteOptions& options) {
  if (has_nul(name)) return unexpected(WriteError{WriteError::Step::create, EINVAL, {}});
  auto temp = make_temp(dirfd, options.stem);
  if (!temp) return unexpected(WriteError{WriteError::Step::create, temp.error(), {}});
  const std::string target(name);
  // Shared cleanup for failures after creation. The name is moved into the error last, since the
  // unlink still needs it.
  const auto fail = [&](WriteError::Step step, int err) -> Replaced {
    temp->fd.reset();
    ::unlinkat(dirfd, temp->name.c_str(), 0);
    return unexpected(WriteError{step, err, std::move(temp->name)});
  };
  if (const int err = set_mode(temp->fd.get(), dirfd, target, options)) return fail(WriteError::Step::keep, err);
  if (const int err = write_all(temp->fd.get(), bytes)) return fail(WriteError::Step::write, err);
  if (const int err = flush_and_close(temp->fd)) return fail(WriteError::Step::write, err);
  if (const int err = put_in_place(dirfd, temp->name, target, options.replace)) return fail(WriteError::Step::rename, err);
  // After a successful renameat2 the temporary name is already gone, and this unlink fails
  // harmlessly.
  if (!options.replace) ::unlinkat(dirfd, temp->name.c_str(), 0);  // the extra name of a linked file
  return std::monostate{};
}

Replaced replace_file(std::string_view path, std::string_view bytes, const WriteOptions& options) {
  const std::size_t slash = path.rfind('/');
  // "a/b" splits into "a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
  const std::string_view dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // O_PATH is enough for a descriptor that just anchors the *at calls, and needs no read
  // permission on the folder.
  auto folder = open(dir, O_PATH | O_DIRECTORY);
  if (!folder) return unexpected(WriteError{WriteError::Step::create, folder.error(), {}});
  return replace_file_at(folder->get(), name, bytes, options);
}

Expected<std::vector<RawEntry>, DirError> read_dir(int dirfd) {
  // fdopendir takes the descriptor over, so it gets a duplicate of its own.
  auto own = reopen(dirfd, O_RDONLY | O_DIRECTORY);
  if (!own) return unexpected(DirError{own.error(), std::nullopt});
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own->get()));
  if (!dir) return unexpected(DirError{errno, std::nullopt});
  // Ownership passes to the stream only once fdopendir has succeeded. Releasing earlier would leak
  // the descriptor on failure; not releasing would close it twice.
  own->release();
  std::vector<RawEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return unexpected(DirError{errno, std::nullopt});
      return entries;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    // Some file systems do not fill in d_type, so the entry is examined itself, without following
    // links. If that fails, the whole read fails and the error names the entry.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(DirError{errno, std::string(name)});
      // Sockets, devices and other kinds stay DT_UNKNOWN, which leaves all three flags of the
      // entry false.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    entries.push_back(RawEntry{std::string(name), type == DT_DIR, type == DT_LNK, type == DT_REG});
  }
}

}  // namespace qvn::fs_io
