#pragma once
// A mount can only protect an entry that exists. For protected entries that are absent when the
// sandbox starts (a git folder's config.worktree, commondir or hooks), a watcher outside the
// command's process group waits for the sandbox to end and moves any such entry the command
// created aside, so git never acts on it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvn::sandbox_exec {

// Starts the watcher for the sandbox process `sandbox`; does nothing when `paths` is empty.
void guard_absent_entries(pid_t sandbox, const std::vector<std::string>& paths);

// The name an entry created against the profile is moved to.
std::string blocked_name(const std::string& path, pid_t sandbox);

}  // namespace qvn::sandbox_exec
