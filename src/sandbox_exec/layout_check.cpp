/*
 * Compares the finished file tree with the list of checks made from the plan and stops at the
 * first that fails, returning its text. Each path is opened once without following links, and the
 * questions about mount, identity, mode and filesystem are then put to that one descriptor, so the
 * answers all concern the same entry. An empty result means that every check held or was skipped
 * as a missing part of /proc.
 */
#include "sandbox_exec/layout_check.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

namespace {

std::string failed(const std::string& path, std::string_view what) {
  std::string text = path;
  text += ": ";
  text += what;
  return text;
}

bool read_only(int fd) {
  struct statvfs st {};
  // The flag is set for a read-only mount of a filesystem that is itself writable, too, which is
  // what a read-only bind is.
  return ::fstatvfs(fd, &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

// The entry at `path`, reached without following a link at any step: every planned path is a
// real path, so a link found on the way means a mount made through it may have landed elsewhere.
UniqueFd open_exact(const std::string& path, std::string& error) {
  UniqueFd fd(open_without_links(path));
  if (!fd) error = failed(path, std::strerror(errno));
  return fd;
}

// Whether the entry open as `fd` is the root of a mount, with what it is.
bool examine(int fd, const std::string& path, struct statx& stx, std::string& error) {
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the path is not looked
  // up a second time.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &stx) !=
      0) {
    error = failed(path, std::strerror(errno));
    return false;
  }
  // The mask tells which attributes the kernel reports at all; without this test an unsupported
  // one would look like a path that is no mount root.
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    error = failed(path, "the kernel does not tell mount points");
    return false;
  }
  if ((stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
    error = failed(path, "not the mount the plan made");
    return false;
  }
  return true;
}

std::optional<std::string> verify(const LayoutCheck& c) {
  std::string error;
  const UniqueFd fd = open_exact(c.path, error);
  if (!fd) return error;
  // Settled before examine(), because such a path may lie inside a read-only mount without being
  // its root.
  if (c.kind == LayoutCheck::kReadOnly) {
    if (!read_only(fd.get())) return failed(c.path, "not read-only");
    return std::nullopt;
  }
  struct statx stx {};
  if (!examine(fd.get(), c.path, stx, error)) return error;
  switch (c.kind) {
    case LayoutCheck::kBindOf:
    case LayoutCheck::kRoBindOf:
      // An inode number is unique only within its filesystem, so the device has to match as well.
      if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != c.dev || stx.stx_ino != c.ino)
        return failed(c.path, "shows another entry than the one planned");
      if (c.kind == LayoutCheck::kRoBindOf && !read_only(fd.get())) return failed(c.path, "not read-only");
      return std::nullopt;
    case LayoutCheck::kEmptyDir:
    case LayoutCheck::kFreshDir: {
      struct statfs fs {};
      // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
      // 0041777 compares as 01777. The last term wants kEmptyDir read-only and kFreshDir writable.
      if (!S_ISDIR(stx.stx_mode) || (stx.stx_mode & 07777U) != c.mode || ::fstatfs(fd.get(), &fs) != 0 ||
          fs.f_type != TMPFS_MAGIC || read_only(fd.get()) != (c.kind == LayoutCheck::kEmptyDir))
        return failed(c.path, "not the empty folder planned");
      return std::nullopt;
    }
    case LayoutCheck::kEmptyFile:
      if (!S_ISREG(stx.stx_mode) || (stx.stx_mode & 07777U) != c.mode || stx.stx_size != 0 || !read_only(fd.get()))
        return failed(c.path, "not the empty file planned");
      return std::nullopt;
    case LayoutCheck::kReadOnly:
      break;
  }
  // A kind outside the enum ends here, so it counts as a failed check and not as a passed one.
  return failed(c.path, "unknown check");
}

}  // namespace

std::optional<std::string> verify_layout(const std::vector<LayoutCheck>& checks) {
  for (const LayoutCheck& c : checks) {
    // A part of /proc the kernel does not have needs no protection.
    if (c.kind == LayoutCheck::kReadOnly && c.path.starts_with("/proc/") && ::access(c.path.c_str(), F_OK) != 0 &&
        errno == ENOENT)
      continue;
    if (auto err = verify(c)) return err;
  }
  return std::nullopt;
}

int open_without_links(const std::string& path) {
  open_how how{};
  // O_PATH needs no read permission on the entry, and the descriptor still serves statx, fstatfs
  // and fstatvfs.
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

}  // namespace qvn::sandbox_exec
