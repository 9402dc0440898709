/*
 * Wraps POSIX file calls and hands their errno values to the caller. Paths holding a NUL byte are
 * refused with EINVAL, since the C calls would stop at that byte and act on a shorter path. Opens
 * end in open_at, which adds O_CLOEXEC and retries after EINTR. reopen and fd_path go through the
 * /proc/self/fd link of a descriptor, so they concern the object already open, whatever its old
 * name leads to now; read_dir lists a folder through reopen.
 */
#include "core/fs/fs_io.hpp"

#include <dirent.h>
#include <fcntl.h>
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

// Compares text only, so both paths must already be resolved. The slash test keeps /a/bc out of
// /a/b, while /a/b/c and /a/b itself are in.
bool inside(std::string_view path, std::string_view dir) noexcept {
  if (path.size() == dir.size()) return path == dir;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

namespace {

int stat_path(std::string_view path, struct stat& st, bool follow) noexcept {
  if (has_nul(path)) return EINVAL;
  // Copying the path can throw, which would end the process in a noexcept function.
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
  // The /proc entry is itself a link, so O_NOFOLLOW would make the open fail with ELOOP.
  return open(proc_fd_path(fd), flags & ~O_NOFOLLOW);
}

std::optional<std::string> fd_path(int fd) {
  std::string buf(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a full buffer counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (buf.front() != '/') return std::nullopt;  // pipes, sockets and other anonymous objects
  return buf;
}

Expected<std::string, int> read_all(int fd, std::size_t limit, std::size_t expected) {
  // One byte past the expected size shows the end of the file (or growth) without a second pass.
  std::string out(std::min(expected, limit) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // With limit 100000 and expected 10 the buffer grows from 11 to 65536 to 100001 bytes. Filling
    // that last byte proves the file exceeds the limit.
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
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data; the loop carries on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Expected<std::vector<RawEntry>, DirError> read_dir(int dirfd) {
  // fdopendir takes the descriptor over, so it gets a duplicate of its own.
  auto own = reopen(dirfd, O_RDONLY | O_DIRECTORY);
  if (!own) return unexpected(DirError{own.error(), std::nullopt});
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own->get()));
  if (!dir) return unexpected(DirError{errno, std::nullopt});
  // fdopendir owns the descriptor only once it succeeds; until then own must close it, and
  // afterwards closedir does.
  own->release();
  std::vector<RawEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return unexpected(DirError{errno, std::nullopt});
      return entries;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    // A failed lookup here fails the whole listing and names the entry. Sockets, FIFOs and devices
    // end with all three flags false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(DirError{errno, std::string(name)});
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    entries.push_back(RawEntry{std::string(name), type == DT_DIR, type == DT_LNK, type == DT_REG});
  }
}

}  // namespace qvn::fs_io
