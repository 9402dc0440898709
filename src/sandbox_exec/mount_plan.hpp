#pragma once
// Turns a profile's decisions into a bubblewrap mount layout: a read-only root, writable binds
// where writing is allowed, empty unreadable folders and files over what may not be read, and
// read-only binds over protected entries inside writable areas. Every named path that exists is
// laid out parents first, each compared with what its nearest laid-out ancestor already shows.

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

struct MountPlan {
  std::vector<std::string> args;      // bubblewrap options, in order
  std::vector<UniqueFd> data_fds;     // sources of the empty files the options name
  std::vector<std::string> writable;  // the write allow-list for the Landlock layer
  bool writes_restricted = true;      // false when the profile lets everything be written
  bool network = false;
  std::vector<std::string> absent_protected;  // write-denied entries in writable areas, absent now
};

// Fails (with a message) for layouts a mount tree cannot express, such as a profile that denies
// reading the whole disk.
std::optional<MountPlan> plan_mounts(const Profile& profile, std::string& error);

}  // namespace qvn::sandbox_exec
