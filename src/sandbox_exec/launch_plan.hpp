#pragma once
// Everything the launcher decides before it starts bubblewrap, from the profile and the host: the
// places standing in for the shared ones, the guarded caches, the mounts, the Landlock layer and
// the bubblewrap arguments that lay the mounts out. Its benchmark plans the same way, so that its
// bare bubblewrap gets the very same mounts.

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/cache_guard.hpp"
#include "sandbox_exec/landlock.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/private_places.hpp"
#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

struct LaunchPlan {
  PrivatePlaces stand_ins;
  UniqueFd private_tmp;  // the connected folder's own temporary folder, when shown
  MountPlan mounts;
  LandlockLayer layer;
};

// Nothing, with the reason in `error`, when the sandbox cannot be planned.
std::optional<LaunchPlan> plan_launch(const Profile& profile, HostPlaces places, std::string& error);

// The Landlock layer of a plan: its writable places, except that the guarded caches keep their
// own entries (only those that exist now stay writable), and reads granted to what exists now.
LandlockLayer landlock_layer(const MountPlan& plan, const CacheGuard& caches, const Profile& profile,
                             const std::string& home);

}  // namespace qvn::sandbox_exec
