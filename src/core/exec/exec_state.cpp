/*
 * Keeps a folder's approvals and prepared sandbox slots, and works out the PATH its commands and
 * tools run with. Approvals and slots sit behind short mutexes, while the PATH cache has an
 * awaitable lock because filling it means waiting for child processes. On POSIX a resolution asks
 * the login shell first, then uses that merged PATH to find mise, whose folders go in front. A
 * failed probe only leaves its part out. The tool profile should be stored before the first
 * resolution, as without it the sandboxed mise probe is skipped and the shorter PATH is cached.
 */
#include "core/exec/exec_state.hpp"

#include "core/exec/exec_path.hpp"
#include "core/exec/sandbox.hpp"

namespace qvn {

namespace {
// Prints the PATH a login shell sets up, without a line end.
constexpr const char* kLoginScript = "echo -n \"$PATH\"";

// Windows has no login shell to ask: the host's PATH (or Path) as it is.
std::string windows_path(const EnvPairs& env) {
  // Names are compared exactly, so both spellings are tried; an empty PATH falls through to Path.
  for (const char* name : {"PATH", "Path"}) {
    auto value = exec_path::env_get(env, name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

// The mise probe's program and arguments: run directly, or under the tool profile.
std::pair<std::string, std::vector<std::string>> mise_command(const ToolSandbox& sandbox, const std::string& launcher) {
  if (const auto* profile = std::get_if<ToolSandboxProfile>(&sandbox)) {
    return {launcher, {"-p", profile->profile, "mise", "bin-paths"}};
  }
  return {"mise", {"bin-paths"}};
}
}  // namespace

ExecState::ExecState(ExecHost host, std::string launcher) : host_(std::move(host)), launcher_(std::move(launcher)) {}

void ExecState::approve(const std::string& task_id) {
  // The mutex is released before the host is told, so its callback may call back into this object
  // without a deadlock. The host is told even when the id was already there.
  approved_.with([&](auto& ids) { ids.insert(task_id); });
  changed();
}

bool ExecState::is_approved(std::string_view task_id) const {
  return approved_.with([&](const auto& ids) { return ids.contains(task_id); });
}

void ExecState::clear() {
  approved_.with([](auto& ids) { ids.clear(); });
  changed();
}

void ExecState::revoke(std::string_view task_id) {
  // Whether the id was there is decided under the lock and carried out of it, so the callback
  // again runs unlocked.
  const bool removed = approved_.with([&](auto& ids) {
    const auto it = ids.find(task_id);
    if (it == ids.end()) return false;
    ids.erase(it);
    return true;
  });
  if (removed) changed();
}

void ExecState::changed() const {
  if (host_.approvals_changed) host_.approvals_changed();
}

std::size_t ExecState::auto_approved_count() const {
  return approved_.with([](const auto& ids) { return ids.size(); });
}

ToolSandbox ExecState::tool_sandbox() const {
  if (!host_.sandbox) return ToolSandboxOff{};
  if (auto profile = tool_profile_.get()) return ToolSandboxProfile{std::move(*profile)};
  // The sandbox is on but has no profile: a state of its own, so that callers do not mistake it
  // for permission to run tools directly.
  return ToolSandboxFailed{};
}

std::optional<ReadScope> ExecState::tool_reach() const {
  if (!host_.sandbox) return std::nullopt;
  return tool_scope_.get();
}

boost::asio::awaitable<void> ExecState::clear_path_cache() {
  // Waiting for the lock matters: a resolution still running would otherwise store its older
  // result after this reset.
  auto guard = co_await path_lock_.lock();
  path_cache_.reset();
}

boost::asio::awaitable<std::string> ExecState::exec_path(std::optional<std::string> folder) {
  // Held across the whole resolution, so later callers wait and then read the cache. Only the
  // caller that resolves has its folder used; a cached PATH is returned whatever folder is passed.
  auto guard = co_await path_lock_.lock();
  if (path_cache_ && !path_cache_->empty()) co_return *path_cache_;
  std::string resolved = co_await resolve_exec_path(folder);
  path_cache_ = resolved;  // an empty result is resolved again next time
  co_return resolved;
}

boost::asio::awaitable<ToolEnv> ExecState::tool_env(std::optional<std::string> folder) {
  // The PATH comes first because it may wait for probes; the profile and temporary folder are then
  // read as they stand after that wait.
  std::string path = co_await exec_path(std::move(folder));
  co_return ToolEnv{host_.env, std::move(path), tool_sandbox(), host_.platform, launcher_, private_tmp()};
}

boost::asio::awaitable<std::string> ExecState::resolve_exec_path(const std::optional<std::string>& folder) const {
  const EnvPairs& env = host_.env;
  if (host_.platform == kPlatformWindows) {
    co_return windows_path(env);
  }

  const std::optional<std::string> host_path = exec_path::env_get(env, "PATH");
  const std::span<const std::string_view> extras = sandbox::kMiseEnvNames;
  auto login_env = exec_env::build_exec_env(env, exec_path::abs_path_entries(host_path, host_.platform),
                                            host_.platform, extras);
  // The shell is the user's own and runs outside the sandbox.
  std::vector<std::string> login_args{"-lc", kLoginScript};
  // A failed login probe gives nothing, and the merge goes on with the host PATH and the usual
  // folders.
  const std::optional<std::string> login = co_await exec_path::run_ok(
      exec_path::probe(exec_path::login_shell(env), std::move(login_args), host_.home, std::move(login_env)));
  std::string first = exec_path::merge_exec_path(login, host_path, host_.home, std::nullopt);

  const ToolSandbox tools = tool_sandbox();
  if (std::holds_alternative<ToolSandboxFailed>(tools)) co_return first;
  auto [program, args] = mise_command(tools, launcher_);
  // mise is found on the PATH just merged.
  auto mise_env = exec_env::build_exec_env(env, first, host_.platform, extras);
  if (std::holds_alternative<ToolSandboxProfile>(tools)) sandbox::add_host_places(mise_env, env, private_tmp());
  // It runs in the given folder, because mise's answer depends on the configuration it finds from
  // there.
  const std::optional<std::string> mise = co_await exec_path::run_ok(
      exec_path::probe(std::move(program), std::move(args), folder.value_or(host_.home), std::move(mise_env)));
  if (!mise) co_return first;
  // The login shell's answer is used again, so the second merge needs no further shell run.
  co_return exec_path::merge_exec_path(login, host_path, host_.home, mise);
}

}  // namespace qvn
