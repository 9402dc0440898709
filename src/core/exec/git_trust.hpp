#pragma once
// Which git directory and common directory the core trusts for a connected folder, and which
// configuration files git reads for it. Every git run here is a read-only probe: the
// repository's file-system monitor and hooks are switched off and, with the sandbox on, git runs
// under the fixed probe profile (nothing writable but /dev/null, no network).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exec/exec_env.hpp"
#include "core/exec/exec_types.hpp"
#include "core/exec/proc.hpp"
#include "core/fs/git_guard.hpp"

namespace qvn {

class FsGate;

// A trusted pair, with the repository's top level when the folder was trusted by way of it
// (rather than because both git directories lie inside the folder).
struct GitTrust {
  GitPaths paths;
  std::optional<std::string> toplevel;
  friend bool operator==(const GitTrust&, const GitTrust&) = default;
};

// Runs a child to its end; proc::run, or a wrapper around it.
using ProcRunner = std::function<boost::asio::awaitable<ProcOutput>(ProcSpec)>;

namespace git_trust {

// The label of the gated steps that prepare a folder's execution state.
inline constexpr std::string_view kPrepareLabel = "샌드박스 준비";
// At most this many configuration files are collected.
inline constexpr std::size_t kMaxConfigReads = 32;

// Where and how one probe runs: the host environment, the platform code and the sandbox switch.
struct ProbeHost {
  EnvPairs env;
  std::uint8_t platform = 0;
  bool sandboxed = true;
};

// The child that runs git with args in folder: the launcher with the probe profile when
// sandboxed, else git itself; the reduced environment with the host's absolute PATH entries.
ProcSpec probe_spec(const std::vector<std::string>& args, std::string_view folder, const ProbeHost& host);

// git's standard output when it exits with code 0; nothing for any other end.
// The child is described before this returns, so nothing passed here needs to outlive the call.
boost::asio::awaitable<std::optional<std::string>> probe(const std::vector<std::string>& args,
                                                         std::string_view folder, const ProbeHost& host,
                                                         ProcRunner run = proc::run);

// The worktree a linked worktree's git directory g points back to (its "gitdir" file), as a
// real path, or nothing.
std::optional<std::string> backlink(std::string_view g);

// The trust rules on the real paths of the folder and of what git reported; core_worktree is
// the git directory's core.worktree setting, when it has one.
std::optional<GitTrust> decide(std::string_view root, std::string_view git_dir, std::string_view common_dir,
                               std::string_view toplevel, std::optional<std::string_view> core_worktree);

// Asks git for the folder's git directories and core.worktree, then decides under the gate.
// Nothing when there is no repository, a probe fails, trust is refused or the gate times out.
boost::asio::awaitable<std::optional<GitTrust>> detect_git_top(std::string root, ProbeHost host, FsGate gate,
                                                               ProcRunner run = proc::run);

// The configuration files git reads, from the output of
// `git config --includes --show-origin --list -z`; "~/" values are taken below home.
std::vector<std::string> parse_git_config_reads(std::string_view output, std::string_view home);

}  // namespace git_trust
}  // namespace qvn
