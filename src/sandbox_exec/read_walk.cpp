#include "sandbox_exec/read_walk.hpp"

#include <algorithm>
#include <set>

namespace qvn::sandbox_exec {

namespace {

std::string parent_of(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

bool strictly_within(const std::string& path, const std::string& dir) { return path != dir && within(path, dir); }

// The folders the mount layer empties: nothing appears in them later.
std::set<std::string> emptied(const MountPlan& plan) {
  std::set<std::string> out;
  for (const MountOp& op : plan.ops) {
    if (op.kind == MountOp::kTmpfs || op.kind == MountOp::kFreshTmpfs) out.insert(op.path);
  }
  return out;
}

}  // namespace

ReadWalk read_walk(const Profile& profile, const MountPlan& plan, const std::string& home) {
  ReadWalk out;
  if (home.empty() || home == "/") return out;
  std::vector<std::string> named;
  for (const Rule& r : profile.rules) {
    for (const Filter& f : r.filters) {
      if (strictly_within(f.path, home)) named.push_back(f.path);
    }
  }
  // The places hidden from reading, and the folders that hold them.
  std::set<std::string> walk = {home};
  std::set<std::string> hidden;
  for (const auto& p : named) {
    if (interior_access(profile, p).read) continue;
    hidden.insert(p);
    for (std::string d = parent_of(p); strictly_within(d, home); d = parent_of(d)) walk.insert(d);
  }
  for (std::string d = parent_of(home);; d = parent_of(d)) {
    walk.insert(d);
    if (d == "/") break;
  }
  // A folder the mount layer keeps as it was, or commands may write, is granted as a whole.
  const std::set<std::string> kept = emptied(plan);
  std::vector<std::string> whole;
  for (const auto& d : walk) {
    if (kept.count(d) != 0 || interior_access(profile, d).write) whole.push_back(d);
  }
  for (const auto& d : whole) std::erase_if(walk, [&](const std::string& w) { return within(w, d); });
  if (walk.empty()) return out;
  for (const auto& p : hidden) {
    // Below it the profile brings something back (a connected folder in a private folder): the
    // mount layer shows only that.
    const bool reopened = std::any_of(named.begin(), named.end(), [&](const std::string& q) {
      return strictly_within(q, p) && interior_access(profile, q).read;
    });
    if (!reopened && walk.count(parent_of(p)) != 0) out.skip.push_back(p);
  }
  out.walk.assign(walk.begin(), walk.end());
  std::stable_sort(out.walk.begin(), out.walk.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  return out;
}

}  // namespace qvn::sandbox_exec
