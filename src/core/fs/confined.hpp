#pragma once
// File operations that stay inside a folder's real location even while the folder changes under
// them. A path that passed the folder-scope check can be swapped for a link to elsewhere before
// it is used (a command running in parallel can do that), so every operation here opens what it
// works on and checks the opened object's real path before it reads, writes, truncates, creates
// or removes anything; new folders are made relative to checked descriptors, and removal never
// follows a link. Links inside the folder that lead to places inside it keep working.
//
// `real_base` is the raw real path of the folder; paths named in failures are the lexical ones
// the caller passes, so the texts show the path the request used.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "base/unique_fd.hpp"

namespace qvn::confined {

struct Failure {
  enum class Kind {
    system,       // `err` from `syscall` on `path` (no path when empty)
    escaped,      // what was reached lies outside the folder
    not_regular,  // a FIFO, socket or device where a regular file is needed; `path` names it
    too_large,    // a file over the read limit
    refused,      // the recheck refused the entry with `text`
  };
  Kind kind = Kind::system;
  int err = 0;
  std::string syscall;
  std::string path;
  std::string text;

  static Failure system(int err, std::string_view syscall, std::string_view path);
  friend bool operator==(const Failure&, const Failure&) = default;
};

using Done = std::monostate;

// Asked with the real path of the entry about to be written or removed, once everything on the
// way to it is open: a refusal text, or nullopt to go on. Checks that depend on where a path
// really leads (the protected git paths) are repeated here, where a swap can no longer move it.
using Recheck = std::function<std::optional<std::string>(std::string_view real_path)>;

// Whether the object behind `fd` lies inside `real_base` (unreadable paths count as outside).
bool fd_inside(int fd, std::string_view real_base);

// An entry reached from an open directory: `rel` below `dirfd` ("." for the directory itself,
// AT_FDCWD for the working directory), named `shown` in failures.
struct At {
  int dirfd = -1;
  std::string_view rel;
  std::string_view shown;
};

// Opens `path` (links followed) with `flags` and checks the object. Open errors are reported
// with `syscall`.
Expected<UniqueFd, Failure> open_inside(std::string_view real_base, std::string_view path, int flags,
                                        std::string_view syscall);
Expected<UniqueFd, Failure> open_inside(std::string_view real_base, At at, int flags, std::string_view syscall);

// The contents of the regular file at `path`, never blocking on a FIFO or device and never
// reading more than `limit` bytes.
Expected<std::string, Failure> read_file(std::string_view real_base, std::string_view path, std::size_t limit);
Expected<std::string, Failure> read_file(std::string_view real_base, At at, std::size_t limit);

// A descriptor of directory `dir` (lexically inside `base`), creating it and the missing folders
// above it (mode 0777 before the umask). Failures are "mkdir" errors worded as Node's recursive
// mkdir words them: the first folder that could not be made, or `dir` itself when an existing
// entry on the way is not a directory. With `base_fd`, the base is that open directory instead
// of whatever its path names now.
Expected<UniqueFd, Failure> make_dirs(std::string_view real_base, std::string_view base, std::string_view dir);
Expected<UniqueFd, Failure> make_dirs(std::string_view real_base, int base_fd, std::string_view base,
                                      std::string_view dir);

// Replaces the contents of `name` in directory `dirfd` with `bytes`; `path` is its lexical path.
// The new contents go to a temporary file in the same folder that is then renamed over the
// target (keeping its permission bits), so a failed write leaves the old contents whole. A
// target that is a link inside the folder has its link target replaced; a file with more than
// one hard link is written in place so the other links see the new contents.
Expected<Done, Failure> write_file(std::string_view real_base, int dirfd, std::string_view name,
                                   std::string_view path, std::string_view bytes, const Recheck& recheck);

// Removes entry `name` of directory `dirfd`, a directory with everything below it, without ever
// following a link; `path` is its lexical path. A missing entry is no failure.
Expected<Done, Failure> remove_entry(int dirfd, std::string_view name, std::string_view path,
                                     const Recheck& recheck);

}  // namespace qvn::confined
