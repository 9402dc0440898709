#pragma once
// Preparing a folder's execution state before a connection attempt: what the repository and the
// home folder say now, gathered without touching the state, so the caller decides whether to
// store it (ExecState::prepare stores only the newest preparation's findings).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/exec/exec_env.hpp"
#include "core/exec/exec_types.hpp"
#include "core/exec/git_trust.hpp"
#include "core/exec/sandbox_profile.hpp"
#include "core/fs/timed_fs.hpp"

namespace qvn::prepare {

// What the preparation reads from the host.
struct HostInputs {
  EnvPairs env;
  std::string home;
  bool sandbox = true;
  std::uint8_t platform = 0;
};

// What one preparation found. Empty slots stand for failed or skipped steps.
struct Prepared {
  std::optional<GitTrust> trust;
  std::vector<GitPaths> protected_dirs;
  std::optional<Profiles> profiles;  // only with the sandbox on
};

// The probes, the trust decision, then the protected list and the profiles as one gated step.
// Never fails.
boost::asio::awaitable<Prepared> gather(HostInputs host, std::string root, FsGate gate, ProcRunner run);

}  // namespace qvn::prepare
