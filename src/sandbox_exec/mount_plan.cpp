#include "sandbox_exec/mount_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "sandbox_exec/layout_check.hpp"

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

// Kernel file systems are laid out by the sandbox itself (fresh /dev and /proc).
bool laid_out_elsewhere(const std::string& p) {
  return p == "/" || within(p, "/dev") || within(p, "/proc") || within(p, "/sys");
}

// Folders a rule allows writing below, the git entry (folder or file) of each, and every folder
// above them that lies inside a writable area (a connected folder in /tmp/work/proj: /tmp/work).
// Each becomes a mount point of its own, so a command can neither rename nor replace it: a
// connected folder (or a folder above it) moved aside would take the read-only binds of its git
// entries with it, and a folder put in its place would have none, with hooks the user's own git
// would later run. A git file (a linked worktree's pointer to its git folder) is bound read-only,
// as git would follow whatever it was rewritten to say.
std::vector<std::string> pinned_paths(const Profile& profile) {
  std::vector<std::string> out;
  for (const Rule& r : profile.rules) {
    if (!r.allow || (r.ops & kWrite) == 0) continue;
    for (const Filter& f : r.filters) {
      if (!f.subpath || laid_out_elsewhere(f.path)) continue;
      out.push_back(f.path);
      out.push_back(normalize(f.path + "/.git"));
      for (std::string up = parent_of(f.path); up != "/"; up = parent_of(up)) {
        if (interior_access(profile, parent_of(up)).write && !laid_out_elsewhere(up)) out.push_back(up);
      }
    }
  }
  return out;
}

// What the planner found at a named path.
struct Found {
  enum State : std::uint8_t { kAbsent, kPresent, kFailed } state = kAbsent;
  UniqueFd fd;  // O_PATH, the entry itself (a link is not followed)
  struct stat st {};
  std::string where;  // its real path: the named one, unless a link above it was followed
  std::string error;
};

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Where the entry open as `fd` is, in the launcher's own tree.
bool real_path(int fd, std::string& out) {
  std::string buf(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return false;
  buf.resize(static_cast<std::size_t>(n));
  out = std::move(buf);
  return true;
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
  Planner(const Profile& profile, const PrivatePlaces& places, int private_tmp)
      : profile_(profile), places_(places), private_tmp_(private_tmp) {}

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
    std::vector<std::string> extra = pinned_paths(profile_);
    pins_.insert(extra.begin(), extra.end());
    for (const StandIn& s : places_.stand_ins) {
      stand_ins_[s.path] = &s;
      extra.push_back(s.path);
    }
    extra.insert(extra.end(), places_.resolver_files.begin(), places_.resolver_files.end());
    for (const auto& p : named_paths(profile_, extra)) {
      const auto stand_in = stand_ins_.find(p);
      if (!(stand_in != stand_ins_.end() ? stand_in_for(*stand_in->second, error) : lay_out(p, error)))
        return std::nullopt;
    }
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

  // Puts the stand-in in place of a shared place of the host: the private temporary folder, or
  // an empty file system. A place the host does not have as a folder (absent, or a link to
  // another place) is left as it is; so is one inside an emptied folder, where nothing shows.
  bool stand_in_for(const StandIn& s, std::string& error) {
    if (!parent_view(s.path).present) return true;
    if (!laid_out_elsewhere(s.path)) {
      Found found = find(s.path);
      if (found.state == Found::kFailed) {
        error = found.error;
        return false;
      }
      if (found.state == Found::kAbsent || !S_ISDIR(found.st.st_mode) || found.where != s.path) return true;
    }
    if (s.private_tmp && private_tmp_ >= 0) {
      Found own;
      own.fd.reset(::fcntl(private_tmp_, F_DUPFD_CLOEXEC, 3));
      if (!own.fd || ::fstat(own.fd.get(), &own.st) != 0) {
        error = std::string("cannot reach the private temporary folder: ") + std::strerror(errno);
        return false;
      }
      own.where = s.path;
      bind(s.writable, own);
      persistent_.insert(s.path);
    } else if (s.writable) {
      add(MountOp::kFreshTmpfs, s.path, s.mode);
      plan_.writable.push_back(s.path);
    } else {
      add(MountOp::kTmpfs, s.path, s.mode);
      remount_ro_.push_back(s.path);
    }
    views_[s.path] = View{false, s.writable};
    return true;
  }

  // Where `p` is brought back inside the private temporary folder, its mount point is made there
  // beforehand, without following links: a command could have left anything in that folder.
  bool mount_point_for(const std::string& p, bool directory, std::string& error) const {
    for (std::string d = parent_of(p);; d = parent_of(d)) {
      if (persistent_.count(d) != 0) return make_mount_point(private_tmp_, p.substr(d.size() + 1), directory, error);
      if (views_.count(d) != 0 || d == "/") return true;
    }
  }

  // Mount steps name the entry's real path: bubblewrap lays the tree out below a root of its own,
  // where a link above the named path could lead elsewhere.
  void bind(bool writable, Found& found) {
    const std::string p = found.where;
    MountOp op{writable ? MountOp::kBind : MountOp::kRoBind, p};
    op.source = static_cast<int>(plan_.sources.size());
    op.dev = found.st.st_dev;
    op.ino = found.st.st_ino;
    plan_.sources.push_back(std::move(found.fd));
    plan_.ops.push_back(std::move(op));
    if (writable) plan_.writable.push_back(p);
  }

  // Whether a sandboxed command could change what lies at `p` or above it.
  bool in_writable_area(const std::string& p) const {
    if (plan_.root_writable) return true;
    return std::any_of(plan_.writable.begin(), plan_.writable.end(),
                       [&](const std::string& w) { return within(p, w); });
  }

  // Opens `p` for planning. A link above it is followed only outside the writable areas, where no
  // sandboxed command can have put it; an entry that cannot be examined fails the plan, as the
  // layout could otherwise leave it unprotected.
  Found find(const std::string& p) {
    Found found;
    // Paths are planned from the root down: below a folder found absent nothing is looked up.
    if (below_absent(p)) return found;
    found.fd.reset(open_without_links(p));
    if (!found.fd && errno == ELOOP) {
      if (in_writable_area(parent_of(p))) {
        found.state = Found::kFailed;
        found.error = p + " lies below a link inside a writable folder";
        return found;
      }
      found.fd.reset(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (found.fd && !real_path(found.fd.get(), found.where)) {
        found.state = Found::kFailed;
        found.error = errno_text("cannot resolve", p);
        return found;
      }
    } else {
      found.where = p;
    }
    if (!found.fd) {
      // Unreachable for the launcher is unreachable for the command too, unless the command could
      // give itself the permission back (it owns folders in the writable areas).
      const bool unreachable = errno == EACCES && !in_writable_area(parent_of(p));
      if (errno == ENOENT || errno == ENOTDIR) absent_.insert(p);
      if (errno == ENOENT || errno == ENOTDIR || unreachable) return found;
      found.state = Found::kFailed;
      found.error = errno_text("cannot open", p);
      return found;
    }
    if (::fstat(found.fd.get(), &found.st) != 0) {
      found.state = Found::kFailed;
      found.error = errno_text("cannot examine", p);
      return found;
    }
    found.state = Found::kPresent;
    return found;
  }

  void hide_folder(const std::string& p, const std::string& where, bool stat_allowed) {
    // Execute-only keeps re-allowed entries below reachable while listing stays denied.
    add(MountOp::kTmpfs, where, stat_allowed ? 0111 : 0000);
    remount_ro_.push_back(where);
    views_[p] = View{false, false};
  }

  void hide_file(const std::string& p) { add(MountOp::kEmptyFile, p, 0000); }

  // False (with `error`) when the entry cannot be examined for certain.
  bool lay_out(const std::string& p, std::string& error) {
    const View parent = parent_view(p);
    Found found = find(p);
    if (found.state == Found::kFailed) {
      error = found.error;
      return false;
    }
    if (found.state == Found::kAbsent) {
      // Absent: no mount can stop its creation; the absent-entry guard watches it instead.
      if (parent.present && parent.write && !self_access(profile_, p).write) plan_.absent_protected.push_back(p);
      return true;
    }
    const struct stat st = found.st;
    const Access self = self_access(profile_, p);
    const Access inner = interior_access(profile_, p);
    if (S_ISLNK(st.st_mode)) return lay_out_link(p, self, parent, found, error);
    const bool dir = S_ISDIR(st.st_mode);
    if (!parent.present) {
      // Inside an emptied folder only what may be read is brought back.
      if (dir ? inner.read : self.read) {
        if (!mount_point_for(p, dir, error)) return false;
        bind(dir ? inner.write : self.write, found);
        if (dir) views_[p] = View{true, inner.write};
      }
      return true;
    }
    const bool pinned = pins_.count(p) != 0;
    if (!dir) {
      if (!self.read) {
        hide_file(found.where);
      } else if (pinned && S_ISREG(st.st_mode) && p.ends_with("/.git")) {
        bind(false, found);
      } else if (self.write != parent.write) {
        bind(self.write, found);
      }
      return true;
    }
    if (!inner.read) {
      hide_folder(p, found.where, self.metadata);
    } else if (pinned || inner.write != parent.write || (!self.write && inner.write)) {
      // A writable bind of a folder whose own entry is protected pins it: a mount point cannot be
      // removed or renamed.
      bind(inner.write, found);
      views_[p] = View{true, inner.write};
    }
    return true;
  }

  bool lay_out_link(const std::string& p, const Access& self, const View& parent, const Found& found,
                    std::string& error) {
    // A link outside emptied folders is left as it is: rules apply to the paths links lead to. In
    // the private temporary folder none is made: it would stay there.
    if (parent.present || !self.read || in_private_tmp(p)) return true;
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(found.fd.get(), "", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
      error = errno_text("cannot read the link", p);
      return false;
    }
    target.resize(static_cast<std::size_t>(n));
    add(MountOp::kSymlink, found.where, 0, std::move(target));
    return true;
  }

  bool below_absent(const std::string& p) const {
    if (absent_.empty()) return false;
    for (std::string d = parent_of(p); d != "/"; d = parent_of(d)) {
      if (absent_.count(d) != 0) return true;
    }
    return false;
  }

  bool in_private_tmp(const std::string& p) const {
    return std::any_of(persistent_.begin(), persistent_.end(), [&](const std::string& d) { return within(p, d); });
  }

  const Profile& profile_;
  const PrivatePlaces& places_;
  const int private_tmp_;
  MountPlan plan_;
  View root_;
  std::map<std::string, View> views_;
  std::set<std::string> pins_;
  std::map<std::string, const StandIn*> stand_ins_;
  std::set<std::string> persistent_;  // where the private temporary folder shows
  std::set<std::string> absent_;      // paths found absent (or below a file)
  std::vector<std::string> remount_ro_;
};

}  // namespace

std::optional<MountPlan> plan_mounts(const Profile& profile, const PrivatePlaces& places, int private_tmp,
                                     std::string& error) {
  return Planner(profile, places, private_tmp).run(error);
}

std::optional<MountPlan> plan_mounts(const Profile& profile, std::string& error) {
  return plan_mounts(profile, PrivatePlaces{}, -1, error);
}

}  // namespace qvn::sandbox_exec
