#pragma once
// The environment a child of the core gets: a short allow-list of the host's variables and PATH.
// Nothing else of the host's environment (tokens, keys, agent sockets) reaches a command.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform.hpp"

namespace qvn {

// Environment variables as the host captured them, in their order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace qvn

namespace qvn::exec_env {

// The text with ASCII letters in lower case; how Windows environment names are compared.
std::string ascii_lower(std::string_view s);

// The allowed variables of pairs (a later one of the same name wins), plus the extra names on
// POSIX (the PATH probes pass sandbox::kMiseEnvNames), with PATH set to path.
std::map<std::string, std::string> build_exec_env(const EnvPairs& pairs, std::string_view path,
                                                  std::uint8_t platform,
                                                  std::span<const std::string_view> extras = {});

}  // namespace qvn::exec_env
