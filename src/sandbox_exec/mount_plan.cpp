#include "sandbox_exec/mount_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace qvn::sandbox_exec {

namespace {

// What the layout shows at a folder and below it.
struct View {
  bool present = true;  // false inside an emptied folder: nothing below exists
  bool write = false;
};

std::size_t depth(const std::string& p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')); }

std::string parent_of(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Kernel file systems are laid out by the sandbox itself (fresh /dev and /proc); /dev/shm is a
// temporary area the profile may open and is bound from the host.
bool laid_out_elsewhere(const std::string& p) {
  if (within(p, "/dev/shm")) return false;
  return p == "/" || within(p, "/dev") || within(p, "/proc") || within(p, "/sys");
}

// Folders a rule allows writing below, and the git entry (folder or file) of each. Each becomes a
// mount point of its own, so a command can neither rename nor replace it: a connected folder
// moved aside would take the read-only binds of its git entries with it, and a folder put in its
// place would have none. A git file (a linked worktree's pointer to its git folder) is bound
// read-only, as git would follow whatever it was rewritten to say.
std::vector<std::string> pinned_paths(const Profile& profile) {
  std::vector<std::string> out;
  for (const Rule& r : profile.rules) {
    if (!r.allow || (r.ops & kWrite) == 0) continue;
    for (const Filter& f : r.filters) {
      if (!f.subpath || laid_out_elsewhere(f.path)) continue;
      out.push_back(f.path);
      out.push_back(normalize(f.path + "/.git"));
    }
  }
  return out;
}

std::vector<std::string> named_paths(const Profile& profile, std::vector<std::string> out) {
  for (const Rule& r : profile.rules) {
    for (const Filter& f : r.filters) {
      if (!laid_out_elsewhere(f.path)) out.push_back(f.path);
    }
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const auto da = depth(a), db = depth(b);
    return da != db ? da < db : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class Planner {
 public:
  explicit Planner(const Profile& profile) : profile_(profile) {}

  std::optional<MountPlan> run(std::string& error) {
    const Access base = interior_access(profile_, "/");
    if (!base.read) {
      error = "profiles that deny reading the whole disk are not supported";
      return std::nullopt;
    }
    plan_.writes_restricted = !base.write;
    plan_.network = network_allowed(profile_);
    root_ = View{true, base.write};
    plan_.root_writable = base.write;
    plan_dev();
    const std::vector<std::string> pins = pinned_paths(profile_);
    pins_.insert(pins.begin(), pins.end());
    for (const auto& p : named_paths(profile_, pins)) lay_out(p);
    for (auto it = remount_ro_.rbegin(); it != remount_ro_.rend(); ++it) add(MountOp::kRemountRo, *it);
    return std::move(plan_);
  }

 private:
  void add(MountOp::Kind kind, const std::string& path, unsigned mode = 0, std::string target = {}) {
    plan_.ops.push_back(MountOp{kind, path, std::move(target), mode});
  }

  // The sandbox's /dev is a fresh tmpfs with the harmless devices only; the Landlock layer decides
  // whether writing there is allowed.
  void plan_dev() {
    if (interior_access(profile_, "/dev").write) {
      plan_.writable.push_back("/dev");
    } else if (self_access(profile_, "/dev/null").write) {
      plan_.writable.push_back("/dev/null");
    }
  }

  View parent_view(const std::string& p) const {
    for (std::string d = parent_of(p);; d = parent_of(d)) {
      if (auto it = views_.find(d); it != views_.end()) return it->second;
      if (d == "/") return root_;
    }
  }

  void bind(const std::string& p, bool writable) {
    add(writable ? MountOp::kBind : MountOp::kRoBind, p);
    if (writable) plan_.writable.push_back(p);
  }

  void hide_folder(const std::string& p, bool stat_allowed) {
    // Execute-only keeps re-allowed entries below reachable while listing stays denied.
    add(MountOp::kTmpfs, p, stat_allowed ? 0111 : 0000);
    remount_ro_.push_back(p);
    views_[p] = View{false, false};
  }

  void hide_file(const std::string& p) { add(MountOp::kEmptyFile, p, 0000); }

  void lay_out(const std::string& p) {
    const View parent = parent_view(p);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Absent: no mount can stop its creation; the absent-entry guard watches it instead.
      if (parent.present && parent.write && !self_access(profile_, p).write) plan_.absent_protected.push_back(p);
      return;
    }
    const Access self = self_access(profile_, p);
    const Access inner = interior_access(profile_, p);
    if (S_ISLNK(st.st_mode)) return lay_out_link(p, self, parent);
    const bool dir = S_ISDIR(st.st_mode);
    if (!parent.present) {
      // Inside an emptied folder only what may be read is brought back.
      if (dir ? inner.read : self.read) {
        bind(p, dir ? inner.write : self.write);
        if (dir) views_[p] = View{true, inner.write};
      }
      return;
    }
    const bool pinned = pins_.count(p) != 0;
    if (!dir) {
      if (!self.read) {
        hide_file(p);
        return;
      }
      if (pinned && S_ISREG(st.st_mode) && p.ends_with("/.git")) {
        bind(p, false);
      } else if (self.write != parent.write) {
        bind(p, self.write);
      }
      return;
    }
    if (!inner.read) {
      hide_folder(p, self.metadata);
    } else if (pinned || inner.write != parent.write || (!self.write && inner.write)) {
      // A writable bind of a folder whose own entry is protected pins it: a mount point cannot be
      // removed or renamed.
      bind(p, inner.write);
      views_[p] = View{true, inner.write};
    }
  }

  void lay_out_link(const std::string& p, const Access& self, const View& parent) {
    // A link outside emptied folders is left as it is: rules apply to the paths links lead to.
    if (parent.present || !self.read) return;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return;
    target.resize(static_cast<std::size_t>(n));
    add(MountOp::kSymlink, p, 0, std::move(target));
  }

  const Profile& profile_;
  MountPlan plan_;
  View root_;
  std::map<std::string, View> views_;
  std::set<std::string> pins_;
  std::vector<std::string> remount_ro_;
};

}  // namespace

std::optional<MountPlan> plan_mounts(const Profile& profile, std::string& error) {
  return Planner(profile).run(error);
}

}  // namespace qvn::sandbox_exec
