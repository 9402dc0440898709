#pragma once
// The PATH commands and tools run with: what the user's login shell and the mise tool manager
// report, merged with the host's PATH and a few usual tool folders.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exec/exec_env.hpp"
#include "core/exec/proc.hpp"

namespace qvn::exec_path {

inline constexpr std::string_view kFallbackPath = "/usr/bin:/bin";
inline constexpr std::string_view kFallbackShell = "/bin/zsh";
inline constexpr std::uint64_t kProbeTimeoutMs = 5000;
inline constexpr std::uint64_t kProbeMaxOutput = 1048576;

// The value of the first pair named exactly name.
std::optional<std::string> env_get(const EnvPairs& pairs, std::string_view name);

// SHELL when set and not empty, else the fallback shell.
std::string login_shell(const EnvPairs& pairs);

// Only the absolute entries of path (the fallback PATH when none is left); Windows: unchanged.
std::string abs_path_entries(const std::optional<std::string>& path, std::uint8_t platform);

// A probe run: null standard input and error, the probe time limit and output cap.
ProcSpec probe(std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
               std::map<std::string, std::string> env);

// Standard output of a run that exited with code 0; nothing for any other end.
boost::asio::awaitable<std::optional<std::string>> run_ok(ProcSpec job);

// The absolute, distinct entries of the login shell's PATH, the host PATH and the usual tool
// folders, in that order; mise's folders (when given) go first.
std::string merge_exec_path(const std::optional<std::string>& login, const std::optional<std::string>& host_path,
                            std::string_view home, const std::optional<std::string>& mise);

}  // namespace qvn::exec_path
