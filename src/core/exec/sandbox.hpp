#pragma once
// Building a folder's sandbox profiles from the host (real paths, links, the environment), the
// fixed profile of git probes, and where the sandbox launcher lives.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exec/exec_types.hpp"
#include "core/exec/sandbox_profile.hpp"

namespace qvn::sandbox {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Adds the host's own values of the variables naming secret places (the agent socket, the GnuPG
// home, the session bus, the runtime folder) to `env`, the environment of a launcher start, under
// the launcher's own names. The launcher hides those places and removes the names before the
// command starts; the command's reduced environment holds none of them.
void add_host_places(std::map<std::string, std::string>& env, const EnvPairs& host_env);
// The same, with the connected folder's own temporary folder that the launcher shows at /tmp.
void add_host_places(std::map<std::string, std::string>& env, const EnvPairs& host_env,
                     const std::optional<std::string>& private_tmp);

// The connected folder's own temporary folder, kept between its commands in the support folder
// (the launcher makes it, mode 0700): one per folder, named after its real path. Nothing without
// a support folder.
std::optional<std::string> private_tmp_dir(std::string_view support_dir, std::string_view root);

// Everything readable, nothing writable but /dev/null, no network: the profile of git probes.
inline constexpr std::string_view kProbeProfile =
    "(version 1)(allow default)(deny file-write*)(allow file-write* (literal \"/dev/null\"))(deny network*)";

// The variables whose values name version-manager folders, in the order they are read.
inline constexpr std::array<std::string_view, 22> kMiseEnvNames = {
    "ZDOTDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "MISE_DATA_DIR",
    "MISE_CONFIG_DIR", "MISE_CACHE_DIR", "MISE_STATE_DIR", "MISE_INSTALLS_DIR", "MISE_INSTALL_STORE_DIR",
    "MISE_PLUGINS_DIR", "MISE_SHIMS_DIR", "MISE_SHARED_INSTALL_DIRS", "MISE_GLOBAL_CONFIG_FILE",
    "MISE_GLOBAL_CONFIG_ROOT", "MISE_SYSTEM_CONFIG_DIR", "MISE_SYSTEM_DIR", "MISE_SYSTEM_CONFIG_FILE",
    "MISE_SYSTEM_DATA_DIR", "MISE_SYSTEM_INSTALLS_DIR", "MISE_SYSTEM_SHIMS_DIR"};

// The sandbox launcher: beside the running executable, else the path fixed at build time. Never
// looked up through PATH.
std::string launcher_path();

// The real path (all links resolved), invalid UTF-8 replaced; nothing when it cannot be resolved.
std::optional<std::string> real(std::string_view path);

// Version-manager folders named by the environment.
std::vector<std::string> mise_env_dirs(const EnvPairs& env);

// Where the desktop keeps its user-dirs.dirs: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config.
std::string user_dirs_file(const EnvPairs& env, std::string_view home);

// The localised private user folders that file names (none when it cannot be read), on the real
// home folder.
std::vector<std::string> user_dirs(std::string_view real_home, const std::string& file);

// Follows links from path (at most 8), refusing links inside the folder, the trusted git folders
// or a writable area and paths whose parent passes through a link.
std::optional<std::string> follow_link(std::string_view home, std::string_view root,
                                       const std::vector<std::string>& dirs, std::string_view path);

// The inputs rebased onto the real home folder `real_home`, links followed, files resolved.
ToolRead tool_read(std::string_view real_home, std::string_view home, std::string_view root,
                   const std::vector<std::string>& dirs, const ReadInputs& inputs);

// Both profiles and the tool read scope of a folder; nothing when the home folder has no real path.
std::optional<Profiles> sandbox_profiles(std::string_view root, const std::optional<GitPaths>& trusted,
                                         const std::vector<GitPaths>& protected_dirs, std::string_view home,
                                         const ReadInputs& inputs);

}  // namespace qvn::sandbox
