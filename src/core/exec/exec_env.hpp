#pragma once
// The environment a child of the core gets: a short allow-list of the host's variables and PATH.
// Nothing else of the host's environment (tokens, keys, agent sockets) reaches a command.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn {

// Environment variables as the host captured them, in their order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The platform code of Windows; any other code is a POSIX system.
inline constexpr std::uint8_t kPlatformWindows = 2;

}  // namespace qvn

namespace qvn::exec_env {

// Where shells and mise look for their configuration: passed to the PATH probes only.
inline constexpr std::array<std::string_view, 22> kProbeExtras = {
    "ZDOTDIR",         "XDG_CONFIG_HOME",          "XDG_DATA_HOME",          "XDG_CACHE_HOME",
    "XDG_STATE_HOME",  "MISE_DATA_DIR",            "MISE_CONFIG_DIR",        "MISE_CACHE_DIR",
    "MISE_STATE_DIR",  "MISE_INSTALLS_DIR",        "MISE_INSTALL_STORE_DIR", "MISE_PLUGINS_DIR",
    "MISE_SHIMS_DIR",  "MISE_SHARED_INSTALL_DIRS", "MISE_GLOBAL_CONFIG_FILE", "MISE_GLOBAL_CONFIG_ROOT",
    "MISE_SYSTEM_CONFIG_DIR", "MISE_SYSTEM_DIR",   "MISE_SYSTEM_CONFIG_FILE", "MISE_SYSTEM_DATA_DIR",
    "MISE_SYSTEM_INSTALLS_DIR", "MISE_SYSTEM_SHIMS_DIR",
};

// The allowed variables of pairs (a later one of the same name wins), plus the extra names on
// POSIX, with PATH set to path.
std::map<std::string, std::string> build_exec_env(const EnvPairs& pairs, std::string_view path,
                                                  std::uint8_t platform,
                                                  std::span<const std::string_view> extras = {});

}  // namespace qvn::exec_env
