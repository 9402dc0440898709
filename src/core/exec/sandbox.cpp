/*
 * Gathers from the host what the profile text needs: real paths, followed links, environment
 * values and the desktop's list of user folders. It comes together in sandbox_profiles, which
 * resolves the home folder, has tool_read and user_dirs fill one ToolRead, and hands that same
 * value to both profile builds and to the read scope, so all three rest on one look at the disk.
 * Tool links and files that cannot be resolved are left out without a report, while a home folder
 * without a real path stops the whole build. Nothing is kept between calls.
 */
#include "core/exec/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/exec/host_places.hpp"
#include "core/js/node_path.hpp"

namespace qvn::sandbox {

namespace {

constexpr int kMaxLinks = 8;
constexpr std::string_view kLauncherName = "qvn-sandbox-exec";
constexpr std::size_t kUserDirsMax = 65536;
// The folder of the connected folders' own temporary folders, in the support folder.
constexpr std::string_view kPrivateTmpFolder = "sandbox-tmp";

// The system call adds no closing null and does not report a cut, so a result that fills the whole
// buffer is refused as possibly truncated. The target comes back as stored and may be relative to
// the link's folder.
std::optional<std::string> read_link(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return utf::sanitize_utf8(buf);
}

// Empty fields are kept: "/a::/b" gives "/a", "" and "/b", and an empty value gives one empty
// string. The caller drops them.
std::vector<std::string> split_colon(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find(':', start);
    out.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The first entry wins when a name occurs twice. The pointer leads into env and is valid only
// while env is unchanged.
const std::string* env_value(const EnvPairs& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

void add_host_places(std::map<std::string, std::string>& env, const EnvPairs& host_env) {
  for (const auto name : sandbox_exec::kHostPlaceNames) {
    // A variable that is set but empty is still passed on; only a missing name adds no entry.
    if (const std::string* value = env_value(host_env, name))
      env[std::string(sandbox_exec::kHostPlacePrefix) + std::string(name)] = *value;
  }
}

void add_host_places(std::map<std::string, std::string>& env, const EnvPairs& host_env,
                     const std::optional<std::string>& private_tmp) {
  add_host_places(env, host_env);
  if (private_tmp) env[std::string(sandbox_exec::kPrivateTmpVariable)] = *private_tmp;
}

std::optional<std::string> private_tmp_dir(std::string_view support_dir, std::string_view root) {
  if (support_dir.empty()) return std::nullopt;
  // FNV-1a: stable across runs and builds, which std::hash is not.
  std::uint64_t hash = 14695981039346656037ULL;
  // Unsigned arithmetic wraps modulo 2^64, as the hash needs, and reading bytes as unsigned char
  // gives the same value whether or not plain char is signed. The text is hashed as given, so
  // "/a/b" and "/a/b/" get different folders.
  for (const unsigned char c : root) hash = (hash ^ c) * 1099511628211ULL;
  // Sixteen hex digits and the closing null. Zero padding gives every folder name the same length.
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return node_path::join({support_dir, kPrivateTmpFolder, name});
}

std::string launcher_path() {
  // Resolving the link first means the launcher is sought beside the actual program file, even
  // when the program was started through a link elsewhere.
  if (auto exe = real("/proc/self/exe")) {
    const std::string beside = node_path::join({node_path::dirname(*exe), kLauncherName});
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return QVN_SANDBOX_EXEC_PATH;
}

std::optional<std::string> real(std::string_view path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, also when the copy below throws.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return utf::sanitize_utf8(resolved.get());
}

std::vector<std::string> mise_env_dirs(const EnvPairs& env) {
  std::vector<std::string> out;
  for (const auto name : kMiseEnvNames) {
    const std::string* value = env_value(env, name);
    if (value == nullptr) continue;
    const std::vector<std::string> folders =
        name == "MISE_SHARED_INSTALL_DIRS" ? split_colon(*value) : std::vector<std::string>{*value};
    for (const auto& folder : folders) {
      // A relative value is dropped, as are the empty fields from split_colon; the empty test must
      // come first because the next one reads the first character.
      if (folder.empty() || folder[0] != '/') continue;
      // The XDG folders are shared by many programs, so only the subfolder is taken:
      // XDG_DATA_HOME=/h/share gives /h/share/mise. A MISE_ value is used as it stands, merely
      // normalised.
      if (name.starts_with("XDG_")) {
        out.push_back(node_path::join({folder, "mise"}));
      } else if (name.starts_with("MISE_")) {
        out.push_back(node_path::join({folder}));
      }
    }
  }
  return out;
}

std::string user_dirs_file(const EnvPairs& env, std::string_view home) {
  const std::string* config = env_value(env, "XDG_CONFIG_HOME");
  if (config != nullptr && config->starts_with('/')) return node_path::join({*config, "user-dirs.dirs"});
  return node_path::join({home, ".config/user-dirs.dirs"});
}

std::vector<std::string> user_dirs(std::string_view real_home, const std::string& file) {
  if (file.empty()) return {};
  // Non-blocking, so a pipe planted at the path never holds the preparation up.
  auto fd = fs_io::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file tested is the very one
  // read below.
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = fs_io::read_all(fd->get(), kUserDirsMax);
  if (!text) return {};
  return sandbox_profile::parse_user_dirs(utf::sanitize_utf8(*text), real_home);
}

std::optional<std::string> follow_link(std::string_view home, std::string_view root,
                                       const std::vector<std::string>& dirs, std::string_view path) {
  std::string cur = node_path::resolve("/", path);
  for (int followed = 0;; ++followed) {
    const std::string parent = node_path::dirname(cur);
    // The parent must be its own real path, so the last component is the only place where cur can
    // still hold a link. This is tested again for each new target.
    if (real(parent) != parent) return std::nullopt;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) return cur;
    // Eight links may be followed. When followed is 8, a path that is no link has already been
    // returned above, so only a ninth link is refused here; this also ends a circle of links.
    if (followed == kMaxLinks || !sandbox_profile::link_followable(home, root, dirs, cur)) return std::nullopt;
    const auto target = read_link(cur);
    if (!target) return std::nullopt;
    // A relative target counts from the link's folder: /h/.local/bin pointing to ../tools becomes
    // /h/tools. An absolute target replaces the path.
    cur = node_path::resolve(parent, *target);
  }
}

ToolRead tool_read(std::string_view real_home, std::string_view home, std::string_view root,
                   const std::vector<std::string>& dirs, const ReadInputs& inputs) {
  ToolRead read;
  for (const auto& x : inputs.dirs) {
    const std::string r = node_path::relative(home, x);
    // If home is /home/u and its real path is /data/u, /home/u/.cfg becomes /data/u/.cfg, while
    // /opt/x gives "../../opt/x" and stays as it is. Testing for "../" with the slash keeps a name
    // such as "..cfg" inside the home folder.
    const std::string rebased = (r == ".." || r.starts_with("../")) ? x : node_path::join({real_home, r});
    if (auto p = follow_link(real_home, root, dirs, rebased)) read.dirs.push_back(std::move(*p));
  }
  for (const auto t : sandbox_profile::TOOL_LOCATIONS) {
    const std::string j = node_path::join({real_home, t});
    // Only a location that led elsewhere is added, because tool_allow already lists each one under
    // its unfollowed path.
    if (auto p = follow_link(real_home, root, dirs, j); p && *p != j) read.dirs.push_back(std::move(*p));
  }
  for (const auto& y : inputs.files) {
    // Files are resolved through all links at once, so the guard in dedupe later judges the final
    // path.
    if (auto p = real(y)) read.files.push_back(std::move(*p));
  }
  read.extra = inputs.extra;
  return read;
}

std::optional<Profiles> sandbox_profiles(std::string_view root, const std::optional<GitPaths>& trusted,
                                         const std::vector<GitPaths>& protected_dirs, std::string_view home,
                                         const ReadInputs& inputs) {
  const auto real_home = real(home);
  if (!real_home) return std::nullopt;
  // The profiles make these folders writable, so follow_link must refuse links found inside them.
  std::vector<std::string> git_dirs;
  if (trusted) {
    for (const auto* d : {&trusted->git_dir, &trusted->common_dir}) {
      if (!d->empty()) git_dirs.push_back(*d);
    }
  }
  ToolRead read = tool_read(*real_home, home, root, git_dirs, inputs);
  read.user_dirs = user_dirs(*real_home, inputs.user_dirs_file);
  Profiles out;
  // The exec profile leaves the home folder readable apart from private and secret folders and
  // does not deny the network; the tool profile closes both and reopens chosen paths.
  out.exec = sandbox_profile::build_sandbox_profile_with(root, trusted, protected_dirs, *real_home, false, read);
  out.tool = sandbox_profile::build_sandbox_profile_with(root, trusted, protected_dirs, *real_home, true, read);
  out.scope = sandbox_profile::tool_read_scope(root, trusted, *real_home, read);
  return out;
}

}  // namespace qvn::sandbox
