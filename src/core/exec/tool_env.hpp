#pragma once
// How developer tools (git, tsc, python3, go) run for a request: the reduced host environment,
// the resolved exec PATH and the folder's tool sandbox profile, and the refusals of that sandbox.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.hpp"
#include "core/exec/exec_env.hpp"
#include "core/exec/exec_types.hpp"
#include "core/exec/proc.hpp"
#include "core/tool_output.hpp"

namespace qvn {

namespace tool_env {

// Refusal when the sandbox is on but no profile could be prepared (the exec route uses it too).
inline constexpr std::string_view kProfileRefusal =
    "exec 샌드박스 프로파일을 준비하지 못해 실행을 거부했습니다(폴더 재연결 필요). 비격리 실행이 필요하면 QVN_BRIDGE_SANDBOX=0 으로 실행하세요.";
// Start of the refusal for a program the sandbox launcher could not start.
inline constexpr std::string_view kSpawnRefusal = "샌드박스 안에서 실행 파일을 띄우지 못해 실행을 거부했습니다";
// Start of the refusal when the sandbox launcher itself cannot be started (missing, or not
// executable): nothing runs, so nothing would be reported otherwise.
inline constexpr std::string_view kLauncherRefusal = "샌드박스 실행기를 띄우지 못해 실행을 거부했습니다";
inline constexpr std::uint64_t kMaxOutput = 1048576;

// The sandbox launcher that runs a program under a profile: `launcher -p PROFILE program args`.
std::string launcher_path();

// A failed tool result; refusals of the sandbox carry exit code 126.
BridgeResult tool_failure(std::string text);
// The refusal naming the program that could not be started inside the sandbox.
std::string spawn_refused(std::string_view program);
// The refusal naming the launcher that could not be started and why; the same text goes to the
// process's standard error as a log line, since the user sees only what the service shows.
std::string launcher_refused(std::string_view launcher, const std::error_code& error);
// Whether the path's metadata can be read, links followed.
bool exists(const std::string& path);

}  // namespace tool_env

// The environment of one request's tool runs; a plain value.
struct ToolEnv {
  EnvPairs env;       // the host's environment as captured
  std::string path;   // the resolved exec PATH; may be empty
  ToolSandbox sandbox;
  std::uint8_t platform = 0;
  std::string launcher = tool_env::launcher_path();
  std::optional<std::string> private_tmp;  // the folder's own temporary folder for the launcher

  // The PATH tools get: path, or the host's PATH reduced to absolute entries when path is empty.
  std::string tool_path() const;

  // The run of program with args in cwd, or the profile refusal.
  Expected<ProcSpec> proc_spec(std::string program, std::vector<std::string> args, std::string cwd,
                          std::uint64_t timeout_ms) const;
  // Runs the tool to its end; the launcher's own failures become refusals.
  boost::asio::awaitable<Expected<ProcOutput>> run(std::string program, std::vector<std::string> args,
                                                   std::string cwd, std::uint64_t timeout_ms) const;
  // The profile refusal when tools cannot run at all.
  std::optional<std::string> ensure_profile() const;
  // The first executable named name on the tool PATH (absolute entries only).
  std::optional<std::string> find_on_path(std::string_view name) const;
};

}  // namespace qvn
