#include "core/exec/exec.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/one_shot.hpp"
#include "core/constants.hpp"
#include "core/exec/denylist.hpp"
#include "core/exec/exec_env.hpp"
#include "core/exec/sandbox.hpp"
#include "core/exec/tool_env.hpp"
#include "core/js/node_error.hpp"
#include "core/platform.hpp"

namespace qvn::exec {

namespace asio = boost::asio;

namespace {

using Confirm = std::function<asio::awaitable<ConfirmAnswer>(ConfirmRequest)>;

// Asks the host and hands the answer on. A question that fails, or is dropped with the runtime,
// drops the sender unanswered, which the waiting request reads as a refusal.
asio::awaitable<void> answer(Confirm confirm, ConfirmRequest request, OneShot<ConfirmAnswer>::Sender sender) {
  try {
    const ConfirmAnswer got = co_await confirm(std::move(request));
    sender.send(got);
  } catch (...) {
    // No answer: the sender goes away with this frame.
  }
}

// The user's answer. The question runs as a task of its own, so abandoning the request does not
// withdraw a question the user may be looking at.
asio::awaitable<ConfirmAnswer> ask(const ExecHost& host, ConfirmRequest request) {
  if (!host.confirm) co_return ConfirmAnswer::Refuse;
  auto [sender, receiver] = OneShot<ConfirmAnswer>::make(ConfirmAnswer::Refuse);
  const auto executor = co_await asio::this_coro::executor;
  Confirm confirm = host.confirm;
  fault::spawn(executor, answer(std::move(confirm), std::move(request), std::move(sender)));
  co_return co_await receiver.receive();
}

std::optional<std::string> comspec_of(const EnvPairs& env) {
  for (const auto& [name, value] : env) {
    if (exec_env::ascii_lower(name) == "comspec") return value;
  }
  return std::nullopt;
}

// Separates what was collected from the notice that follows it.
void append_notice(std::string& stderr_text, const std::string& notice) {
  if (!stderr_text.empty() && stderr_text.back() != '\n') stderr_text += '\n';
  stderr_text += notice;
}

}  // namespace

asio::awaitable<bool> approved(ExecState& state, const std::string& command, const std::optional<std::string>& task_id,
                               const std::string& base) {
  const ExecHost& host = state.host();
  if (host.auto_approve) co_return true;
  if (task_id && state.is_approved(*task_id)) co_return true;
  // Named first: g++ 12 destroys a braced aggregate made inside an awaited expression twice
  // (docs/architecture.md, coroutine arguments).
  ConfirmRequest request{command, task_id, base};
  const ConfirmAnswer got = co_await ask(host, std::move(request));
  switch (got) {
    case ConfirmAnswer::RunOnce:
      co_return true;
    case ConfirmAnswer::RunAll:
      if (host.platform != 0 || !host.sandbox) co_return true;
      if (!task_id) co_return false;
      state.approve(*task_id);
      co_return true;
    case ConfirmAnswer::Refuse:
      break;
  }
  co_return false;
}

BridgeResult refused(std::string text) {
  BridgeResult result = BridgeResult::failure(std::move(text));
  result.exitCode = constants::kExecRefusedCode;
  return result;
}

BridgeResult run_result(ProcOutput output, std::uint64_t timeout_ms) {
  BridgeResult result = BridgeResult::success();
  std::int32_t code = 1;
  if (const auto* exit = std::get_if<ProcExit>(&output.end)) {
    code = exit->code;
  } else if (const auto* timeout = std::get_if<ProcTimeout>(&output.end)) {
    // With a code the shell itself had ended; only something it left behind held the output.
    if (timeout->code) {
      code = *timeout->code;
    } else {
      append_notice(output.stderr, constants::exec_stop_notice(constants::StopKind::Time, timeout_ms));
      result.timedOut = true;
    }
  } else if (std::holds_alternative<ProcOverflow>(output.end)) {
    append_notice(output.stderr, constants::exec_stop_notice(constants::StopKind::Cap, timeout_ms));
    result.truncated = true;
  } else if (std::holds_alternative<ProcSpawnFailed>(output.end)) {
    output.stderr.clear();
  }
  result.exitCode = code;
  result.stdout = std::move(output.stdout);
  result.stderr = std::move(output.stderr);
  return result;
}

asio::awaitable<BridgeResult> run_exec(std::string root, std::string base, std::shared_ptr<ExecState> state,
                                       const BridgeMsg& msg) {
  const std::optional<std::string> task_id = msg.taskId;
  if (!msg.command || msg.command->empty()) co_return refused(std::string(constants::kNoCommand));
  const std::string command = *msg.command;
  // Before anything else, so neither the switch nor an earlier approval lets it through.
  if (auto label = denylist::match_denylist(command)) {
    co_return refused(std::string(constants::kDeniedPrefix) + *label);
  }
  if (!state) co_return refused(std::string(constants::kExecRefused));
  if (!co_await approved(*state, command, task_id, base)) co_return refused(std::string(constants::kExecRefused));

  const ExecHost& host = state->host();
  const std::optional<std::string> profile = state->exec_profile();
  if (host.sandbox && !profile) co_return refused(std::string(tool_env::kProfileRefusal));
  std::optional<std::string> folder = std::move(root);
  const std::string path = co_await state->exec_path(std::move(folder));

  ShellInvocation shell;
  if (host.sandbox) {
    shell = {state->launcher(), {"-p", *profile, "/bin/bash", "-c", command}};
  } else {
    shell = platform::shell_invocation(command, host.platform, comspec_of(host.env));
  }
  if (command.find('\0') != std::string::npos) {
    co_return BridgeResult::failure(
        node_error::null_bytes_arg("args[" + std::to_string(shell.args.size() - 1) + "]", command));
  }

  ProcSpec job;
  job.program = std::move(shell.program);
  job.args = std::move(shell.args);
  job.cwd = std::move(base);
  job.env = exec_env::build_exec_env(host.env, path, host.platform);
  if (host.sandbox) sandbox::add_host_places(job.env, host.env, state->private_tmp());
  job.timeout_ms = host.timeout_ms;
  job.max_output = constants::kExecMaxOutput;
  job.null_stdin = false;  // an open pipe that never delivers: a command reading it meets the limit
  job.null_stderr = false;
  const std::string program = job.program;
  ProcOutput output = co_await proc::run(std::move(job));
  // A launcher that cannot be started ran nothing: the command is refused with the reason, where
  // an unsandboxed shell's failed start stays the plain failed run.
  if (const auto* failed = std::get_if<ProcSpawnFailed>(&output.end); failed != nullptr && host.sandbox)
    co_return refused(tool_env::launcher_refused(program, failed->error));
  co_return run_result(std::move(output), host.timeout_ms);
}

}  // namespace qvn::exec
