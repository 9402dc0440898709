#pragma once
// A mount plan in bubblewrap's words, and the checks the second stage makes once bubblewrap has
// laid it out.
//
// The launcher gives bubblewrap the binds' sources as descriptors (--bind-fd/--ro-bind-fd), so a
// path swapped for a link after planning cannot change what is bound; bubblewrap itself refuses a
// bind whose mount point no longer shows the descriptor's entry. The checks then confirm, inside
// the finished sandbox and before anything runs in it, that every planned path shows what the plan
// put there: a mount of the planned entry, an empty read-only folder or file of the planned mode,
// a read-only root, /proc/sys read-only.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/mount_plan.hpp"

namespace qvn::sandbox_exec {

inline constexpr const char* kBwrap = "/usr/bin/bwrap";

// bubblewrap's mount options for `plan`, from the read-only (or writable) root on. With
// `by_descriptor` binds name the plan's source descriptors, else their paths (a bare bubblewrap
// given the same mounts). The sources of hidden files are opened into `data` (close-on-exec: the
// caller lets bubblewrap inherit them and the plan's sources). Nothing for a step it does not know.
std::optional<std::vector<std::string>> layout_args(const MountPlan& plan, bool by_descriptor,
                                                    std::vector<UniqueFd>& data);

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

// What the layout of `plan` must show: for each path, what its last step put there.
std::vector<LayoutCheck> layout_checks(const MountPlan& plan);

// Run inside the sandbox: an error text for the first check that does not hold.
std::optional<std::string> verify_layout(const std::vector<LayoutCheck>& checks);

}  // namespace qvn::sandbox_exec
