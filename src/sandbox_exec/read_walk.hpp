#pragma once
// Which folders the Landlock layer walks to grant reading files (landlock.hpp): "/" and the folders
// down to the home folder, the home folder, and in it every folder that holds a place the profile
// hides (~/.config for ~/.config/gcloud, ~/.local/share for its keyrings). Everything else that
// exists at the start is granted as a whole, so a secret folder or file that appears later
// directly in a walked folder (~/.aws made after the command started) cannot be read by any
// process of the sandbox, those left running in the background included; existing secret places
// stay hidden by the mount layer. Folders the mount layer already keeps as they were (emptied
// folders) and folders commands may write (a home folder connected as a whole) are not walked:
// what a command makes there it must read back.

#include <string>
#include <vector>

#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

struct ReadWalk {
  std::vector<std::string> walk;  // parents first; empty: reads are not restricted
  std::vector<std::string> skip;  // hidden places directly in walked folders
};

ReadWalk read_walk(const Profile& profile, const MountPlan& plan, const std::string& home);

}  // namespace qvn::sandbox_exec
