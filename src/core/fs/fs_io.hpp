#pragma once
// Thin, NUL-safe wrappers over the POSIX file calls the file tools, the folder scope and the git
// guard share. Paths arrive as text that may hold a NUL byte; such a path never reaches the
// system (where it would be cut short at the NUL) and fails with EINVAL instead. Failures are
// errno values; the callers word them.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"

namespace qvn::fs_io {

bool has_nul(std::string_view path) noexcept;

// X lies inside Y: X equals Y, or is longer, begins with Y and has "/" right after it (bytes).
bool inside(std::string_view path, std::string_view dir) noexcept;

// 0 or the errno of the call.
int lstat(std::string_view path, struct stat& st) noexcept;
int stat(std::string_view path, struct stat& st) noexcept;

// The canonical path as the system returns it (bytes unchanged), or the errno.
Expected<std::string, int> realpath(std::string_view path);

// open(2)/openat(2) with O_CLOEXEC added, retried on EINTR.
Expected<UniqueFd, int> open(std::string_view path, int flags, mode_t mode = 0);
Expected<UniqueFd, int> open_at(int dirfd, std::string_view name, int flags, mode_t mode = 0);
// A new descriptor for the object behind `fd` (which may be an O_PATH descriptor): the same
// inode, whatever has happened to its path meanwhile.
Expected<UniqueFd, int> reopen(int fd, int flags);

// The path the kernel holds for an open descriptor, or nullopt when it cannot be read.
std::optional<std::string> fd_path(int fd);

// Reads everything up to `limit` bytes; more than `limit` bytes fail with EFBIG. `expected` is
// the size the caller believes the file has (the buffer starts that large).
Expected<std::string, int> read_all(int fd, std::size_t limit, std::size_t expected = 0);
// 0 or the errno of the failing write.
int write_all(int fd, std::string_view data) noexcept;

// One directory entry with its raw name and its own type (a link is never a directory here).
struct RawEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  bool is_file = false;
};
// Failure of a directory read: the errno and whether the type of entry `name` could not be read
// (the directory itself read fine).
struct DirError {
  int err = 0;
  std::optional<std::string> entry;
};
// All entries but "." and "..", in the order the system gives them. `dirfd` must be open for
// reading; it is not consumed.
Expected<std::vector<RawEntry>, DirError> read_dir(int dirfd);

}  // namespace qvn::fs_io
