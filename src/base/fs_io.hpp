#pragma once
// Thin, NUL-safe wrappers over the POSIX file calls that the file tools, the git guard, the
// launcher and the application share. Paths arrive as text that may hold a NUL byte; such a path
// never reaches the system (where it would be cut short at the NUL) and fails with EINVAL instead.
// Failures are errno values; the callers word them.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
// 0 or the errno of the failing write (EIO for a write that makes no progress).
int write_all(int fd, std::string_view data) noexcept;

// The one way this system replaces a file's contents: the bytes go to a temporary file beside
// the target, which is flushed to disk and then renamed over the target, so a reader sees the old
// file or the new one, never a part, and a failure at any step leaves the old file whole and no
// temporary file behind. The rules:
// - The temporary file is made in the target's own folder with O_CREAT|O_EXCL|O_NOFOLLOW, mode
//   0600 and a random name starting with `stem`: it never follows or reuses an entry planted
//   there, and nobody else can open it while it is filled.
// - The rename replaces the entry `name` itself: a symbolic link there is replaced, never
//   followed, and a file with more than one hard link gets a new inode, so the other links keep
//   the old contents (a file is never written through). A caller that means to write where a
//   link leads resolves the link first.
// - Mode: a new file gets `mode`, narrowed by the process umask when `umask` is set, as open(2)
//   would. With `keep`, a target that is a regular file passes on its owner, group and
//   permission bits (set-id bits included); when they cannot all be taken over (another user's
//   file without the right to give files away) nothing is written and the step is `keep`.
// - With `replace` false, an existing target (of any kind) is left alone: the write fails with
//   EEXIST at the `rename` step.
// Not through here, on purpose: the update image (up to hundreds of MiB, streamed from the network
// into a new O_EXCL file of the private update folder and renamed into place only after its
// signed digest matched; a torn file is never used, because each run fetches and checks an
// image of its own name), and the launcher's messages to standard error (`sandbox_exec/launcher_io`, also part
// of the static second stage, which links nothing of base).
struct WriteOptions {
  std::string_view stem = ".qvn-write";
  mode_t mode = 0600;
  bool umask = false;
  bool keep = false;
  bool replace = true;
};
// The step of a failed replacement and its errno. `temp` names the temporary file (already
// removed again) once it was made.
struct WriteError {
  enum class Step { create, keep, write, rename };
  Step step = Step::create;
  int err = 0;
  std::string temp;
};
// `name` is an entry of directory `dirfd` (which may be an O_PATH descriptor or AT_FDCWD).
Expected<std::monostate, WriteError> replace_file_at(int dirfd, std::string_view name, std::string_view bytes,
                                                     const WriteOptions& options);
// The same for a path: its folder is opened first (a failure there is a `create` step).
Expected<std::monostate, WriteError> replace_file(std::string_view path, std::string_view bytes,
                                                  const WriteOptions& options);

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
