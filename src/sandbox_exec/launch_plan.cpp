#include "sandbox_exec/launch_plan.hpp"

#include <algorithm>

#include "sandbox_exec/read_walk.hpp"

namespace qvn::sandbox_exec {

LandlockLayer landlock_layer(const MountPlan& plan, const CacheGuard& caches, const Profile& profile,
                             const std::string& home) {
  LandlockLayer layer;
  layer.restrict_writes = plan.writes_restricted;
  for (const auto& w : plan.writable) {
    if (std::find(caches.sealed.begin(), caches.sealed.end(), w) == caches.sealed.end()) {
      layer.writable.push_back(w);
      continue;
    }
    // A sealed cache does not become writable as a folder; only the entries writable_entries()
    // gives for it do.
    layer.sealed.push_back(w);
    for (auto& entry : writable_entries(w, caches)) layer.writable.push_back(std::move(entry));
  }
  ReadWalk reads = read_walk(profile, plan, home);
  // Asked before the walk is moved out below: an emptied walk would turn the read restriction off.
  layer.restrict_reads = !reads.walk.empty();
  layer.read_walk = std::move(reads.walk);
  layer.read_skip = std::move(reads.skip);
  layer.deny_tcp = !plan.network;
  layer.scope = true;
  return layer;
}

std::optional<LaunchPlan> plan_launch(const Profile& profile, HostPlaces places, std::string& error) {
  LaunchPlan launch;
  launch.stand_ins = private_places(profile, places);
  // Agent folders in the temporary folders are out of reach where those are private or no socket
  // can be opened.
  if (!launch.stand_ins.temp_replaced && network_allowed(profile)) {
    // Has to come before the translation below, which hides the folders found here.
    find_agent_dirs(places);
    if (!places.error.empty()) {
      error = places.error;
      return std::nullopt;
    }
  }
  const bool own_tmp = std::any_of(launch.stand_ins.stand_ins.begin(), launch.stand_ins.stand_ins.end(),
                                   [](const StandIn& s) { return s.private_tmp; });
  if (own_tmp) {
    launch.private_tmp = open_private_tmp(places.private_tmp, error);
    if (!launch.private_tmp) return std::nullopt;
  }
  Profile linux = translate_for_linux(profile, places);
  const CacheGuard caches = cache_guard(linux, places.home);
  add_cache_rules(linux, caches);
  auto mounts = plan_mounts(linux, launch.stand_ins, launch.private_tmp.get(), error);
  if (!mounts) return std::nullopt;
  // Reads the mounts, so it comes before they are moved into the plan.
  launch.layer = landlock_layer(*mounts, caches, linux, places.home);
  launch.mounts = std::move(*mounts);
  return launch;
}

}  // namespace qvn::sandbox_exec
