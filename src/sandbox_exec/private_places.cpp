#include "sandbox_exec/private_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sandbox_exec/absent_guard.hpp"

namespace qvn::sandbox_exec {

namespace {

constexpr std::array<std::string_view, 4> kMacTempAreas = {"/private/tmp", "/private/var/folders", "/tmp",
                                                           "/var/folders"};
// The files name resolution reads, wherever links lead them.
constexpr std::array<const char*, 5> kResolverFiles = {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf",
                                                       "/etc/host.conf", "/etc/gai.conf"};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The real path of `path`, empty when it has none.
std::string real_path(const char* path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether a rule names the temporary areas.
bool temp_areas_named(const Profile& profile) {
  for (const Rule& r : profile.rules) {
    for (const Filter& f : r.filters) {
      if (is_temp_area(f.path)) return true;
    }
  }
  return false;
}

// Opens (creating it, mode 0700, where missing) the folder `name` in `dir`: a folder of the
// caller's own, reached without following a link.
UniqueFd own_folder(int dir, const std::string& name, const std::string& shown, std::string& error) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text("cannot make " + shown);
    return {};
  }
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = errno_text("cannot open " + shown);
    return {};
  }
  if (st.st_uid != ::geteuid()) {
    error = shown + " is not the user's own";
    return {};
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    error = errno_text("cannot make " + shown + " private");
    return {};
  }
  return fd;
}

// Moves the entry `name` in `dir` aside under a name of its own; false when that fails.
bool move_aside(int dir, const std::string& name) {
  const std::string aside = name + ".sandbox-moved." + random_hex();
  return ::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0;
}

// The step `name` in `dir`, made a folder (or an empty file) where anything else is there.
UniqueFd mount_point_step(int dir, const std::string& name, bool directory, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
        return UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!move_aside(dir, name)) break;
    } else if (errno != ENOENT) {
      break;
    }
    const int made = directory ? ::mkdirat(dir, name.c_str(), 0700)
                               : ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0 && errno != EEXIST) break;
    if (!directory && made >= 0) ::close(made);
  }
  error = errno_text("cannot make a mount point " + name + " in the private temporary folder");
  return {};
}

}  // namespace

bool is_temp_area(std::string_view path) {
  for (const auto area : kMacTempAreas) {
    if (path == area) return true;
  }
  return false;
}

PrivatePlaces private_places(const Profile& profile, const HostPlaces& places) {
  PrivatePlaces out;
  if (temp_areas_named(profile)) {
    const Access temp = interior_access(profile, "/private/tmp");
    const bool own = !places.private_tmp.empty();
    const unsigned mode = temp.read ? 01777 : 0;
    for (const char* p : {"/tmp", "/var/tmp"}) out.stand_ins.push_back({p, own, temp.write, mode});
    // The host's own temporary folder where it really is, unless it lies in one of those, holds
    // the home folder or lies where commands may write anyway.
    const std::string t = places.tmpdir.empty() ? std::string() : real_path(places.tmpdir.c_str());
    if (!t.empty() && t != "/" && !within(t, "/tmp") && !within(t, "/var/tmp") &&
        (places.home.empty() || !within(places.home, t)) && !interior_access(profile, t).write)
      out.stand_ins.push_back({t, own, temp.write, mode});
    out.temp_replaced = true;
  }
  out.stand_ins.push_back({"/dev/shm", false, interior_access(profile, "/dev/shm").write, 01777});
  if (network_allowed(profile)) {
    for (const char* p : {"/run", "/var/run"}) out.stand_ins.push_back({p, false, false, 0755});
    for (const char* f : kResolverFiles) {
      // Only a link can lead there.
      struct stat st {};
      if (::lstat(f, &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      const std::string real = real_path(f);
      if (!real.empty() && (within(real, "/run") || within(real, "/var/run")) && ::lstat(real.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        out.resolver_files.push_back(real);
    }
  }
  return out;
}

UniqueFd open_private_tmp(const std::string& path, std::string& error) {
  const std::string folder = normalize(path);
  const auto slash = folder.rfind('/');
  const std::string parent = folder.substr(0, slash);
  const auto parent_slash = parent.rfind('/');
  if (slash == 0 || parent_slash == std::string::npos || parent_slash == 0) {
    error = "the private temporary folder " + folder + " lies too high";
    return {};
  }
  // The support folder: where the caller keeps it, which no command can write.
  const std::string support = parent.substr(0, parent_slash);
  const UniqueFd support_fd(::open(support.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!support_fd) {
    error = errno_text("cannot open " + support);
    return {};
  }
  const UniqueFd parent_fd = own_folder(support_fd.get(), parent.substr(parent_slash + 1), parent, error);
  if (!parent_fd) return {};
  return own_folder(parent_fd.get(), folder.substr(slash + 1), folder, error);
}

bool make_mount_point(int root, std::string_view relative, bool directory, std::string& error) {
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 3));
  if (!dir) {
    error = errno_text("cannot reach the private temporary folder");
    return false;
  }
  std::size_t at = 0;
  while (at < relative.size()) {
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    const std::string name(relative.substr(at, end - at));
    at = end + 1;
    if (name.empty()) continue;
    const bool last = at > relative.size();
    UniqueFd next = mount_point_step(dir.get(), name, directory || !last, error);
    if (!next) return false;
    dir = std::move(next);
  }
  return true;
}

}  // namespace qvn::sandbox_exec
