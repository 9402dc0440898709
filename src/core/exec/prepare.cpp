/*
 * Collects what git and the host environment say about a folder, then publishes it to the shared
 * execution state in one locked step. The git probes come first, because the trusted directories
 * they yield feed the protected list and the profiles, which are built together under the gate.
 * Nothing is written to the state until all of that has finished, so overlapping preparations can
 * gather side by side and settle at the end which one stores.
 */
#include "core/exec/prepare.hpp"

#include <mutex>
#include <utility>

#include "core/exec/exec_state.hpp"
#include "core/exec/sandbox.hpp"

namespace qvn {

namespace prepare {

namespace {

struct Guarded {
  std::vector<GitPaths> protected_dirs;
  std::optional<Profiles> profiles;
};

// The configuration files git reads for the folder; asked only under the probe profile.
boost::asio::awaitable<std::vector<std::string>> config_reads(const HostInputs& host, const std::string& root,
                                                               const ProcRunner& run) {
  const std::vector<std::string> args{"config", "--includes", "--show-origin", "--list", "-z"};
  const git_trust::ProbeHost probe_host{host.env, host.platform, true};
  auto listing = git_trust::probe(args, root, probe_host, run);
  const auto out = co_await std::move(listing);
  // A failed probe gives the same empty list as a listing without files, so the preparation
  // carries on.
  if (!out) co_return std::vector<std::string>{};
  co_return git_trust::parse_git_config_reads(*out, host.home);
}

}  // namespace

boost::asio::awaitable<Prepared> gather(HostInputs host, std::string root, FsGate gate, ProcRunner run) {
  Prepared found;
  // Named first: g++ 12 destroys a braced aggregate made inside an awaited expression twice
  // (docs/architecture.md, coroutine arguments).
  auto detect = git_trust::detect_git_top(root, {host.env, host.platform, host.sandbox}, gate, run);
  found.trust = co_await std::move(detect);

  std::optional<GitPaths> trusted;
  ReadInputs inputs;
  // Without trust, the extra directory and the configuration files stay empty, but the gated step
  // below still runs.
  if (found.trust) {
    trusted = found.trust->paths;
    inputs.extra = found.trust->toplevel;
    if (host.sandbox) {
      auto reads = config_reads(host, root, run);
      inputs.files = co_await std::move(reads);
    }
  }
  inputs.dirs = sandbox::mise_env_dirs(host.env);
  inputs.user_dirs_file = sandbox::user_dirs_file(host.env, host.home);

  // Captures copies and hands its result back by value, so it holds no reference to this
  // coroutine's locals.
  auto guarded_op = [root, trusted, sandboxed = host.sandbox, home = host.home,
                     inputs = std::move(inputs)]() -> Expected<Guarded> {
    Guarded out;
    out.protected_dirs = git_trust::protected_git_dirs(trusted, root);
    // Reads the protected list, which must therefore be filled first.
    if (sandboxed) out.profiles = sandbox::sandbox_profiles(root, trusted, out.protected_dirs, home, inputs);
    return out;
  };
  auto guarded_run = gate.run(std::string(git_trust::kPrepareLabel), std::move(guarded_op));
  auto guarded = co_await std::move(guarded_run);
  // A timeout leaves no protected entries and no profiles; its text is not reported.
  if (guarded) {
    found.protected_dirs = std::move(guarded->protected_dirs);
    found.profiles = std::move(guarded->profiles);
  }
  co_return found;
}

}  // namespace prepare

boost::asio::awaitable<void> ExecState::prepare(std::string root, FsGate gate, ProcRunner run) {
  // Drawn before the first suspension, so tickets follow the order of the calls. If the counter is
  // at 4, this call holds 5; a second call makes it 6, and the first then finds 6 instead of 5 and
  // stores nothing.
  const std::uint64_t ticket = preparations_.fetch_add(1) + 1;
  co_await clear_path_cache();
  prepare::HostInputs inputs{host_.env, host_.home, host_.sandbox, host_.platform};
  // Needs root, which the gather call below moves away.
  std::optional<std::string> private_tmp = sandbox::private_tmp_dir(host_.support_dir, root);
  auto gathering = prepare::gather(std::move(inputs), std::move(root), std::move(gate), std::move(run));
  prepare::Prepared found = co_await std::move(gathering);

  // Check and writes share one lock: a ticket drawn just after the check belongs to a preparation
  // that can only store later, over these values.
  const std::lock_guard lock(store_mutex_);
  if (preparations_.load() != ticket) co_return;  // a newer preparation owns the slots
  set_git_paths(found.trust ? std::optional(found.trust->paths) : std::nullopt);
  set_protected(std::move(found.protected_dirs));
  private_tmp_.set(std::move(private_tmp));
  if (found.profiles) {
    set_exec_profile(std::move(found.profiles->exec));
    set_tool_profile(std::move(found.profiles->tool));
    set_tool_scope(std::move(found.profiles->scope));
  } else {
    // Cleared explicitly, so that profiles from an earlier preparation do not stay in place.
    set_exec_profile(std::nullopt);
    set_tool_profile(std::nullopt);
    set_tool_scope(std::nullopt);
  }
}

}  // namespace qvn
