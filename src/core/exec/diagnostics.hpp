#pragma once
// Compiler findings for files of a folder without a language server: the project's own
// TypeScript compiler runs once per tsconfig project, `python3 -m py_compile` once per Python
// file, both through the tool environment (inside the tool sandbox when it is on). Their output
// is parsed into `Diagnostic` records and capped.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/diagnostic.hpp"
#include "core/exec/exec_types.hpp"
#include "core/exec/tool_env.hpp"
#include "core/js/js_regex.hpp"
#include "core/tool_output.hpp"

namespace qvn {

class ExecState;
class FsGate;

namespace diagnostics {

inline constexpr std::string_view kGateLabel = "lsp_diagnostics";
// One line of `tsc --pretty false`: file(line,col): error|warning TSnnnn: message
inline constexpr std::string_view TSC_RE =
    R"(^(.+?)\((\d+),(\d+)\):\s+(error|warning)\s+([A-Z]+\d+):\s+(.*)$)";
inline constexpr std::size_t kPerPathMax = 20;
inline constexpr std::size_t kTotalMax = 60;
inline constexpr std::size_t kMessageUnits = 300;
inline constexpr std::size_t kLinkScanMax = 2000;

// The compiled TSC_RE, built once per process; nothing when it does not compile.
const std::optional<JsRegex>& tsc_regex();

// What to check for one request: TypeScript projects (tsconfig and the project's own tsc, both
// absolute, one entry per tsconfig, in order of discovery) and Python files in request order.
struct Plan {
  struct Project {
    std::string tsconfig;
    std::string tsc;
    friend bool operator==(const Project&, const Project&) = default;
  };
  std::vector<Project> projects;
  std::vector<std::string> python;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Only paths strictly below base are planned; extensions are compared case-sensitively.
Plan plan(std::string_view base, const std::vector<std::string>& paths);

// The nearest existing `name` in the file's folder or one of its parents, never above base.
std::optional<std::string> find_upward(std::string_view file, std::string_view base, std::string_view name);

// True when the project's compiler, its node_modules folder, or a package link inside it (one
// level of @scope folders, at most kLinkScanMax links) resolves outside what scope lets tools read.
bool unreachable_link(std::string_view tsc, const ReadScope& scope);

// One finished tool run: standard output, "\n" and standard error; whether it exited 0; and
// whether the time limit or the output cap stopped it (its output may then be incomplete).
struct ToolRun {
  std::string output;
  bool exited_ok = false;
  bool cut_short = false;
};
// The run, or a sandbox refusal or the text of a spawn failure.
boost::asio::awaitable<Expected<ToolRun>> run_tool(const ToolEnv& env, std::string program,
                                                   std::vector<std::string> args, std::string cwd,
                                                   std::uint64_t timeout_ms);

// Findings of tsc output; file names are resolved against the project folder and shown relative
// to base.
std::vector<Diagnostic> parse_tsc(std::string_view output, std::string_view base, std::string_view project);
// At most one finding: the last output line as message, the line of the error's location.
std::vector<Diagnostic> parse_py_compile(std::string_view output, std::string_view base, std::string_view file);
// True when the output shows that Python could not check the file at all.
bool py_unchecked(std::string_view output, bool exited_ok);

// At most kPerPathMax findings per path and kTotalMax in all, in order; truncated when any was dropped.
struct Capped {
  std::vector<Diagnostic> kept;
  bool truncated = false;
};
Capped cap(std::vector<Diagnostic> list);

// "none", "tsc", "py_compile" or "tsc+py_compile".
std::string server_kind(std::size_t tsc_runs, std::size_t py_runs);

// Asks whether a command line may run; false: the user refused it.
using ConfirmRun = std::function<boost::asio::awaitable<bool>(std::string command)>;

// The command line the user is shown for a program and its arguments (shell quoting).
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// What one request checks, once its paths are confined to base.
struct Checks {
  std::string base;
  std::vector<std::string> paths;  // absolute, inside base
  ToolEnv env;
  std::optional<ReadScope> scope;  // what sandboxed tools may read; nothing when the sandbox is off
  std::uint64_t timeout_ms = 0;    // per tool run
  // The project's own compiler is a file of the folder that anything writing there can replace:
  // unless the sandbox confines it, it runs only with the approval a command would need. Empty:
  // no approval needed (the tool sandbox confines it).
  ConfirmRun confirm;
};
// Plans and runs the checks: a success with the capped findings, or the failure of a gate, a
// refusal or a tool that could not run.
boost::asio::awaitable<BridgeResult> collect(Checks checks, const FsGate& gate);

// The whole `lsp_diagnostics` request: needs the execution state (null: refused), confines every
// entry of paths to base (absent: base itself), and checks with the tools of the connected folder
// root; with the sandbox off the project's compiler needs the approval of the request's task.
boost::asio::awaitable<BridgeResult> collect_with(const FsGate& gate, std::shared_ptr<ExecState> exec,
                                                  std::string root, std::string base,
                                                  std::vector<std::optional<std::string>> paths,
                                                  std::uint64_t timeout_ms, std::optional<std::string> task_id);

}  // namespace diagnostics
}  // namespace qvn
