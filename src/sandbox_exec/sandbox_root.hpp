#pragma once
// The sandbox's own namespaces and file tree, set up by the launcher itself in the process that
// becomes the first of the new PID namespace: no helper program is started for it.
//
// The caller clones itself with `clone_flags()`; the clone calls `enter_sandbox_root()`, which maps
// its user (when it is not root), lays the host's tree out again read-only with the plan's binds,
// emptied folders and files, a fresh /dev and /proc, makes that the root, brings the loopback
// device up in a network namespace of its own, and drops every capability. The Landlock layer and
// the system-call filter come after it, as they forbid mounting.

#include <sys/types.h>

#include <optional>
#include <string>

#include "sandbox_exec/mount_plan.hpp"

namespace qvn::sandbox_exec {

struct RootSetup {
  const MountPlan* plan = nullptr;
  bool own_user = false;     // a user namespace (needed unless the launcher runs as root)
  bool own_network = false;  // a network namespace with only the loopback device
  uid_t uid = 0;             // the caller's user and group, kept inside
  gid_t gid = 0;
  std::string cwd;           // where the program starts; the home folder when it is not there
  std::string home;
};

// The flags of the clone that becomes the sandbox's first process.
unsigned long clone_flags(const RootSetup& setup);

// Run in the clone; an error text when the sandbox could not be set up.
std::optional<std::string> enter_sandbox_root(const RootSetup& setup);

}  // namespace qvn::sandbox_exec
