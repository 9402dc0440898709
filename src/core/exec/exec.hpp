#pragma once
// The `exec` route: a shell command of the service, refused when it is missing or dangerous, run
// only after an approval (the auto-approve switch, the task's earlier "run all" answer, or the
// user's answer through the host), inside the exec sandbox profile while the sandbox is on, with
// the reduced child environment and the exec PATH, under the host's time limit and a 1 MiB cap
// per output stream. A command that ran is reported as a success whatever its exit code.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/exec/exec_state.hpp"
#include "core/exec/proc.hpp"
#include "core/msg.hpp"
#include "core/tool_output.hpp"

namespace qvn::exec {

// A failure with the text and exit code 126.
BridgeResult refused(std::string text);

// Whether a command may run: the auto-approve switch, the task's earlier "run all", or the user's
// answer now (asked through the host's confirmation). "Run all" is remembered only where the
// sandbox keeps the later commands confined: on POSIX with the sandbox on, for a request that
// names its task.
boost::asio::awaitable<bool> approved(ExecState& state, const std::string& command,
                                      const std::optional<std::string>& task_id, const std::string& base);

// The result of a command that was started (or failed to start): exit code, both streams and
// the stop notice of a run ended by the time limit or the output cap.
BridgeResult run_result(ProcOutput output, std::uint64_t timeout_ms);

// Runs the request's `command` in `base` (the working folder dispatch resolved inside `root`).
// The confirmation question, once asked, runs to the user's answer even when this request is
// abandoned; an answer that never comes counts as a refusal.
// The request must outlive the call.
boost::asio::awaitable<BridgeResult> run_exec(std::string root, std::string base, std::shared_ptr<ExecState> state,
                                              const BridgeMsg& msg);

}  // namespace qvn::exec
