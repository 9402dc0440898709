#include "sandbox_exec/linux_places.hpp"

#include "core/exec/host_places.hpp"
#include "sandbox_exec/private_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

namespace {

// The host's value as the caller passed it, else the launcher's own.
std::string env_or_empty(const char* name) {
  const std::string host = std::string(kHostPlacePrefix) + name;
  if (const char* v = std::getenv(host.c_str())) return v;
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string absolute_or_empty(const std::string& v) { return !v.empty() && v[0] == '/' ? normalize(v) : ""; }

std::vector<std::string> linux_temp_dirs(const HostPlaces& places) {
  std::vector<std::string> out = {"/tmp", "/var/tmp", "/dev/shm"};
  if (!places.tmpdir.empty()) out.push_back(places.tmpdir);
  return out;
}

// The filters a macOS path stands for on Linux: the temporary areas none (the sandbox puts
// places of its own there), the movies folder has a videos twin; other filters stay as they are.
std::vector<Filter> translate(const Filter& f, const HostPlaces& places) {
  if (is_temp_area(f.path)) return {};
  if (!places.home.empty()) {
    const std::string movies = normalize(places.home + "/Movies");
    if (within(f.path, movies))
      return {f, {f.subpath, normalize(places.home + "/Videos" + f.path.substr(movies.size()))}};
  }
  return {f};
}

// Socket paths named by a D-Bus address list ("unix:path=/run/user/1000/bus;unix:abstract=...").
std::vector<std::string> dbus_socket_paths(const std::string& address) {
  std::vector<std::string> out;
  constexpr std::string_view key = "path=";
  for (std::size_t at = address.find(key); at != std::string::npos; at = address.find(key, at + 1)) {
    if (at > 0 && address[at - 1] != ':' && address[at - 1] != ',') continue;
    const std::size_t start = at + key.size();
    const std::size_t end = address.find_first_of(",;", start);
    std::string raw = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) != 0 &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2])) != 0) {
        decoded += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += raw[i];
      }
    }
    if (!decoded.empty() && decoded[0] == '/') out.push_back(normalize(decoded));
  }
  return out;
}

// ssh-agent puts its socket in a folder "ssh-XXXXXXXXXX" of the temporary folder; the command
// would find it there even without $SSH_AUTH_SOCK. A folder that cannot be listed for any reason
// but its absence or the user's own lack of rights (which keeps the command out as well) is an
// error: an agent folder missed would be left open.
std::vector<std::string> agent_dirs_in(const std::string& dir, std::string& error) {
  std::vector<std::string> out;
  const auto close_dir = [](DIR* handle) { ::closedir(handle); };
  const std::unique_ptr<DIR, decltype(close_dir)> d(::opendir(dir.c_str()), close_dir);
  if (!d) {
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) error = "cannot list " + dir + ": " + std::strerror(errno);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) error = "cannot list " + dir + ": " + std::strerror(errno);
      return out;
    }
    const std::string_view name = e->d_name;
    if (!name.starts_with("ssh-")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      error = "cannot examine " + dir + "/" + std::string(name) + ": " + std::strerror(errno);
      return out;
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) out.push_back(normalize(dir + "/" + std::string(name)));
  }
}

// The home folder /etc/passwd gives the user; the launcher is a static program, which has no
// name service to ask, and the caller names the home folder anyway.
std::string passwd_home(uid_t uid) {
  const UniqueFd fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n = 0; (n = ::read(fd.get(), buf, sizeof buf)) > 0 && text.size() < (1U << 22);)
    text.append(buf, static_cast<std::size_t>(n));
  // name:password:uid:gid:gecos:home:shell
  const std::string id = std::to_string(uid);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::vector<std::string_view> fields;
    for (std::string_view line(text.data() + at, end - at);;) {
      const auto colon = line.find(':');
      fields.push_back(line.substr(0, colon));
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (fields.size() >= 6 && fields[2] == id) return std::string(fields[5]);
    at = end + 1;
  }
  return {};
}

}  // namespace

void drop_host_places() {
  for (const auto name : kHostPlaceNames) ::unsetenv((std::string(kHostPlacePrefix) + std::string(name)).c_str());
  ::unsetenv(std::string(kPrivateTmpVariable).c_str());
}

HostPlaces host_places_from_environment() {
  HostPlaces p;
  p.home = absolute_or_empty(env_or_empty("HOME"));
  if (p.home.empty()) p.home = absolute_or_empty(passwd_home(::getuid()));
  p.runtime_dir = absolute_or_empty(env_or_empty("XDG_RUNTIME_DIR"));
  if (p.runtime_dir.empty()) p.runtime_dir = "/run/user/" + std::to_string(::getuid());
  p.tmpdir = absolute_or_empty(env_or_empty("TMPDIR"));
  p.ssh_auth_sock = absolute_or_empty(env_or_empty("SSH_AUTH_SOCK"));
  p.gnupg_home = absolute_or_empty(env_or_empty("GNUPGHOME"));
  p.dbus_session_address = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  if (const char* v = std::getenv(std::string(kPrivateTmpVariable).c_str())) p.private_tmp = absolute_or_empty(v);
  return p;
}

void find_agent_dirs(HostPlaces& places) {
  places.agent_dirs = agent_dirs_in("/tmp", places.error);
  if (!places.tmpdir.empty() && places.tmpdir != "/tmp" && places.error.empty()) {
    for (auto& d : agent_dirs_in(places.tmpdir, places.error)) places.agent_dirs.push_back(std::move(d));
  }
}

namespace {

std::string parent_of(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Whether `dir` can be hidden as a whole: not the root, the home folder or a temporary area, and
// holding nothing the profile lets the command read or write by name (the connected folder, a
// writable area).
bool hideable(const Profile& profile, const HostPlaces& places, const std::string& dir) {
  if (dir == "/" || dir == places.home) return false;
  for (const auto& t : linux_temp_dirs(places)) {
    if (within(t, dir)) return false;
  }
  for (const Rule& r : profile.rules) {
    if (!r.allow) continue;
    for (const Filter& f : r.filters) {
      if (within(f.path, dir)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> secret_places(const HostPlaces& places, const Profile& profile, bool system_sockets) {
  std::vector<std::string> out;
  // The whole runtime folder: the session bus, agents, keyrings and the user service manager's
  // control socket (whoever reaches it can start programs outside the sandbox) live there, and so
  // will whatever such service starts later. When it cannot be hidden as a whole, its known
  // entries are.
  if (hideable(profile, places, places.runtime_dir)) {
    out.push_back(places.runtime_dir);
  } else {
    for (const char* name :
         {"bus", "keyring", "gnupg", "gcr", "ssh-agent", "ssh-agent.socket", "openssh_agent", "systemd"})
      out.push_back(places.runtime_dir + "/" + name);
  }
  // A socket is hidden with its folder where that folder can be hidden, so a socket made there
  // later (an agent restarted under a new name) is hidden too.
  const auto socket = [&](const std::string& path) {
    const std::string dir = parent_of(path);
    out.push_back(hideable(profile, places, dir) ? dir : path);
  };
  for (auto& p : dbus_socket_paths(places.dbus_session_address)) socket(p);
  if (!places.ssh_auth_sock.empty()) socket(places.ssh_auth_sock);
  if (!places.home.empty()) {
    out.push_back(normalize(places.home + "/.local/share/keyrings"));
    out.push_back(normalize(places.home + "/.local/share/kwalletd"));
    out.push_back(normalize(places.home + "/.gnupg"));
  }
  if (!places.gnupg_home.empty()) out.push_back(places.gnupg_home);
  out.insert(out.end(), places.agent_dirs.begin(), places.agent_dirs.end());
  // Root owns the system's service manager and bus sockets, so a command run by root could
  // connect to them even without any capability.
  if (system_sockets) {
    for (const char* p : {"/run/systemd/private", "/run/dbus"}) out.push_back(p);
  }
  return out;
}

Profile translate_for_linux(Profile profile, const HostPlaces& places) {
  std::vector<Rule> rules;
  for (Rule& rule : profile.rules) {
    if (rule.filters.empty()) {
      rules.push_back(std::move(rule));
      continue;
    }
    std::vector<Filter> filters;
    for (const Filter& f : rule.filters) {
      for (auto& t : translate(f, places)) filters.push_back(std::move(t));
    }
    // A rule left without filters would match everything: it named only temporary areas.
    if (filters.empty()) continue;
    rule.filters = std::move(filters);
    rules.push_back(std::move(rule));
  }
  profile.rules = std::move(rules);
  Rule hide{false, kReadData | kMetadata, {}};
  for (auto& p : secret_places(places, profile, ::geteuid() == 0)) hide.filters.push_back({true, std::move(p)});
  profile.rules.push_back(std::move(hide));
  return profile;
}

}  // namespace qvn::sandbox_exec
