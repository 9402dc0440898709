#pragma once
// A mount plan in bubblewrap's words, and what the second stage is to check once bubblewrap has
// laid it out (layout_check.hpp).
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
#include "sandbox_exec/layout_check.hpp"
#include "sandbox_exec/mount_plan.hpp"

namespace qvn::sandbox_exec {

inline constexpr const char* kBwrap = "/usr/bin/bwrap";

// bubblewrap's mount options for `plan`, from the read-only (or writable) root on. With
// `by_descriptor` binds name the plan's source descriptors, else their paths (a bare bubblewrap
// given the same mounts). The sources of hidden files are opened into `data` (close-on-exec: the
// caller lets bubblewrap inherit them and the plan's sources). Nothing for a step it does not know.
std::optional<std::vector<std::string>> layout_args(const MountPlan& plan, bool by_descriptor,
                                                    std::vector<UniqueFd>& data);

// What the layout of `plan` must show: for each path, what its last step put there.
std::vector<LayoutCheck> layout_checks(const MountPlan& plan);

}  // namespace qvn::sandbox_exec
