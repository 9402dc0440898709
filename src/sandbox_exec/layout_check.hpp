#pragma once
// What the second stage confirms about the finished layout before anything runs in the sandbox:
// every planned path, reached without following any link, shows what the plan put there (a mount
// of the planned entry, an empty folder or file of the planned mode), and what must be read-only
// is. A link found on the way means a mount made through it may have landed elsewhere.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn::sandbox_exec {

// One thing the second stage confirms about the finished layout.
struct LayoutCheck {
  enum Kind : char {
    kBindOf = 'B',    // a mount of the entry `dev`/`ino`, writable
    kRoBindOf = 'R',  // the same, read-only
    kEmptyDir = 'T',  // the root of an empty-folder mount of `mode`, read-only
    kFreshDir = 'F',  // the same, writable
    kEmptyFile = 'E', // a mount of an empty file of `mode`
    kReadOnly = 'O',  // a read-only mount
  };
  Kind kind = kReadOnly;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned mode = 0;
  std::string path;
  friend bool operator==(const LayoutCheck&, const LayoutCheck&) = default;
};

// Run inside the sandbox: an error text for the first check that does not hold.
std::optional<std::string> verify_layout(const std::vector<LayoutCheck>& checks);

// Opens `path` (O_PATH, close-on-exec) without following a link at any step, a link at its end
// included (the descriptor is then the link's); -1 with errno set on failure.
int open_without_links(const std::string& path);

}  // namespace qvn::sandbox_exec
