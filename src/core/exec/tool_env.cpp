/*
 * Runs developer tools, inside the folder's sandbox when it has a profile, and turns the sandbox
 * launcher's own failures into refusals. The sandbox state picks the path: a failed profile
 * refuses before anything starts, a ready one puts the launcher in front of the program, and
 * otherwise the program is started directly. Refusals travel as plain text that tool_failure later
 * recognises, so the message constants are both wording and key.
 */
#include "core/exec/tool_env.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/text_split.hpp"
#include "core/exec/exec_path.hpp"
#include "core/exec/sandbox.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn {

namespace {

// A tool may exit with 71 or 65 on its own, so these codes count as the launcher's only when
// stderr also starts with kLauncherMessage.
constexpr std::int32_t kLauncherCannotExec = 71;
constexpr std::int32_t kLauncherBadProfile = 65;
constexpr std::int32_t kRefusedExitCode = 126;
constexpr std::string_view kLauncherMessage = "sandbox-exec:";

// The exit code as a command result reports it: the code of an exit or of a time-out that
// carries one, 1 for every other end.
std::int32_t reported_code(const ProcEnd& end) {
  if (const auto* exit = std::get_if<ProcExit>(&end)) return exit->code;
  if (const auto* timeout = std::get_if<ProcTimeout>(&end)) return timeout->code.value_or(1);
  return 1;
}

std::optional<std::string> value_of(const EnvPairs& env, std::string_view name) {
  return exec_path::env_get(env, name);
}

}  // namespace

namespace tool_env {

std::string launcher_path() { return sandbox::launcher_path(); }

BridgeResult tool_failure(std::string text) {
  // spawn_refused and launcher_refused put "(" straight after their constant; changing that form
  // there would lose the exit code here.
  const auto names_a_program = [&](std::string_view start) {
    return text.starts_with(start) && text.substr(start.size()).starts_with("(");
  };
  // Must be worked out before text is moved into the result.
  const bool refused = text == kProfileRefusal || names_a_program(kSpawnRefusal) || names_a_program(kLauncherRefusal);
  BridgeResult result = BridgeResult::failure(std::move(text));
  if (refused) result.exitCode = kRefusedExitCode;
  return result;
}

std::string spawn_refused(std::string_view program) {
  // Only the last path part is shown: "/usr/bin/git" gives "(git).".
  return std::string(kSpawnRefusal) + "(" + node_path::basename(program) + ").";
}

std::string launcher_refused(std::string_view launcher, const std::error_code& error) {
  std::string text = std::string(kLauncherRefusal) + "(" + node_error::format(error, "spawn", launcher) + ").";
  std::fprintf(stderr, "qvn: %s\n", text.c_str());
  return text;
}

// A link whose target is gone, or a path that may not be looked up, counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tool_env

std::string ToolEnv::tool_path() const {
  if (!path.empty()) return path;
  std::optional<std::string> host = value_of(env, "PATH");
  // Tried when PATH is unset and also when it is set but empty.
  if (!host || host->empty()) host = value_of(env, "Path");
  return exec_path::abs_path_entries(host.value_or(""), platform);
}

Expected<ProcSpec> ToolEnv::proc_spec(std::string program, std::vector<std::string> args, std::string cwd,
                                 std::uint64_t timeout_ms) const {
  if (std::holds_alternative<ToolSandboxFailed>(sandbox)) return unexpected(std::string(tool_env::kProfileRefusal));
  ProcSpec out;
  if (const auto* profile = std::get_if<ToolSandboxProfile>(&sandbox)) {
    out.program = launcher;
    // The profile and each argument stay separate entries, so no shell quoting is needed: "git
    // status" becomes launcher, -p, profile, git, status.
    out.args = {"-p", profile->profile, std::move(program)};
    out.args.insert(out.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  } else {
    out.program = std::move(program);
    out.args = std::move(args);
  }
  out.cwd = std::move(cwd);
  out.env = exec_env::build_exec_env(env, tool_path(), platform);
  // Adds to the environment built on the line before, so it has to come after it.
  if (std::holds_alternative<ToolSandboxProfile>(sandbox)) sandbox::add_host_places(out.env, env, private_tmp);
  out.timeout_ms = timeout_ms;
  out.max_output = tool_env::kMaxOutput;
  out.null_stdin = false;
  // run() recognises the launcher's failures by their stderr text, so that stream has to be kept.
  out.null_stderr = false;
  return out;
}

boost::asio::awaitable<Expected<ProcOutput>> ToolEnv::run(std::string program, std::vector<std::string> args,
                                                          std::string cwd, std::uint64_t timeout_ms) const {
  // program is copied, not moved, because the refusal below still has to name it.
  Expected<ProcSpec> planned = proc_spec(program, std::move(args), std::move(cwd), timeout_ms);
  if (!planned) co_return unexpected(planned.error());
  ProcOutput out = co_await proc::run(std::move(*planned));
  // Under a profile the process being started is the launcher, so a failed spawn is its failure,
  // not the tool's. Without a profile the failure stays in the output for the caller to judge.
  if (const auto* failed = std::get_if<ProcSpawnFailed>(&out.end);
      failed != nullptr && std::holds_alternative<ToolSandboxProfile>(sandbox))
    co_return unexpected(tool_env::launcher_refused(launcher, failed->error));
  // Here the launcher did start but could not go on: 71 refuses with the program's name, 65 with
  // the same text as a failed profile. Any other code, such as a tool's plain 1, is returned as
  // the tool's result.
  if (std::holds_alternative<ToolSandboxProfile>(sandbox) && out.stderr.starts_with(kLauncherMessage)) {
    const std::int32_t code = reported_code(out.end);
    if (code == kLauncherCannotExec) co_return unexpected(tool_env::spawn_refused(program));
    if (code == kLauncherBadProfile) co_return unexpected(std::string(tool_env::kProfileRefusal));
  }
  co_return out;
}

std::optional<std::string> ToolEnv::ensure_profile() const {
  if (std::holds_alternative<ToolSandboxFailed>(sandbox)) return std::string(tool_env::kProfileRefusal);
  return std::nullopt;
}

std::optional<std::string> ToolEnv::find_on_path(std::string_view name) const {
  // Kept in a local because the split parts are views into it.
  const std::string search = tool_path();
  for (std::string_view dir : text_split::split(search, platform == kPlatformWindows ? ';' : ':')) {
    // An empty entry traditionally means the current folder, so it is skipped like a relative one:
    // of ":bin:/usr/bin" only /usr/bin is searched.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = node_path::join({dir, name});
    struct stat st {};
    // The file type plays no part: what counts is an execute bit for anyone.
    if (::stat(candidate.c_str(), &st) == 0 && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace qvn
