/*
 * Picks the test runner that fits a folder and answers requests for it. A request's path is
 * confined first, then the tool environment is fetched, then detection runs. Detection reads the
 * marker files in one gated step and takes npm before pytest before go; a Python or Go candidate
 * whose tool is missing passes the turn on, down to "none". Lookups run on the gate with their own
 * copies of what they read, and the first error ends the chain and becomes the request's failure.
 */
#include "core/exec/test_runner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/constants.hpp"
#include "core/exec/exec_state.hpp"
#include "core/fs/dir_scan.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/scope.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/js_json.hpp"
#include "core/js/node_path.hpp"

namespace qvn::test_runner {

namespace asio = boost::asio;

namespace {

// Part of the test script that `npm init` writes (`echo "Error: no test specified" && exit 1`), so
// a script containing it counts as having no tests.
constexpr std::string_view kDefaultNpmTest = "no test specified";

std::string in(std::string_view folder, std::string_view name) { return node_path::join({folder, name}); }

bool exists_in(std::string_view folder, std::string_view name) { return tool_env::exists(in(folder, name)); }

bool is_directory_in(std::string_view folder, std::string_view name) {
  struct stat st {};
  return fs_io::stat(in(folder, name), st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_config(std::string_view folder, std::string_view name) {
  return git_trust::read_regular_file(in(folder, name), kConfigMax);
}

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A script that runs node itself ("node", "node --test", "node test.js") works without installed
// dependencies; "nodemon" and the like do not.
bool runs_node(std::string_view script) {
  // For a script of exactly "node" there is no character at index 4, so the size test has to come
  // before the index. In "node --test" that character is a blank and passes; in "nodemon" it is
  // "m" and fails.
  constexpr std::string_view kNode = "node";
  if (!script.starts_with(kNode)) return false;
  return script.size() == kNode.size() || !ascii_word_char(script[kNode.size()]);
}

// Wants a real test script and a way to run it: a node_modules entry, or a script that starts node
// itself. Each JSON level is checked for its type before it is used, so a package.json of an
// unexpected shape gives false instead of an exception.
bool npm_marker(std::string_view folder) {
  const std::optional<std::string> text = read_config(folder, "package.json");
  if (!text) return false;
  const std::optional<nlohmann::json> pkg = js_json::parse(*text);
  if (!pkg || !pkg->is_object()) return false;
  const auto scripts = pkg->find("scripts");
  if (scripts == pkg->end() || !scripts->is_object()) return false;
  const auto test = scripts->find("test");
  if (test == scripts->end() || !test->is_string()) return false;
  const std::string& script = test->get_ref<const std::string&>();
  if (script.empty() || script.find(kDefaultNpmTest) != std::string::npos) return false;
  return exists_in(folder, "node_modules") || runs_node(script);
}

// The characters that "." does not match in a JavaScript regex; U+2028 and U+2029 are searched as
// their UTF-8 byte sequences.
bool has_line_terminator(std::string_view text) {
  return text.find_first_of("\n\r") != std::string_view::npos || text.find("\u2028") != std::string_view::npos ||
         text.find("\u2029") != std::string_view::npos;
}

// test_<anything on one line>.py
bool is_test_module_name(std::string_view name) {
  constexpr std::string_view kPrefix = "test_";
  constexpr std::string_view kSuffix = ".py";
  // With 5 + 3 bytes, "test_.py" is the shortest name that passes, its middle empty. The check
  // also keeps the length passed to substr below from wrapping under zero.
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return !has_line_terminator(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// Goes by names alone, made valid UTF-8 first; the kind of entry is not asked.
bool lists_test_module(std::string_view folder) {
  const std::vector<dir_scan::Entry> listed = dir_scan::entries(folder);
  return std::any_of(listed.begin(), listed.end(),
                     [](const dir_scan::Entry& entry) { return is_test_module_name(utf::sanitize_utf8(entry.name)); });
}

// Stops at the first hit, so the folder is listed only when no file or tests folder has settled
// it. The config markers are plain substrings: "tool.pytest" is also found in
// "[tool.pytest.ini_options]".
bool pytest_marker(std::string_view folder) {
  return exists_in(folder, "pytest.ini") || exists_in(folder, "conftest.py") ||
         has_pytest_marker(folder, "pyproject.toml", "tool.pytest") ||
         has_pytest_marker(folder, "setup.cfg", "tool:pytest") || is_directory_in(folder, "tests") ||
         lists_test_module(folder);
}

// The child itself exited 0; a time-out that caught it just after its exit still counts.
bool probe_passed(const ProcEnd& end) {
  if (const auto* exit = std::get_if<ProcExit>(&end)) return exit->code == 0;
  // A time-out without an exit code holds an empty optional, which never equals 0.
  if (const auto* timeout = std::get_if<ProcTimeout>(&end)) return timeout->code == 0;
  return false;
}

// Whether pytest can be imported by the python3 on the tool PATH; false without one.
asio::awaitable<Expected<bool>> pytest_importable(const std::string& folder, const ToolEnv& env, const FsGate& gate) {
  // Asked before the lookup, so a failed sandbox profile is reported even where python3 is not
  // installed.
  if (auto refusal = env.ensure_profile()) co_return unexpected(std::move(*refusal));
  std::string label(kGateLabel);
  // Captures a copy of env, because a step given up at its gate time-out may still be running
  // after this coroutine has ended.
  auto lookup = [env] { return Expected<std::optional<std::string>>(env.find_on_path("python3")); };
  auto python = co_await gate.run(std::move(label), std::move(lookup));
  if (!python) co_return unexpected(std::move(python.error()));
  // A missing python3 is an answer, not an error, so detect can still try Go.
  if (!*python) co_return false;
  // Isolated mode (-I) keeps the working folder and PYTHON* variables out of the import path, so
  // modules lying in the folder cannot stand in for the real ones. It drops the user's site folder
  // too, which is why the script appends that itself.
  std::vector<std::string> args{"-I", "-c", std::string(kProbeScript)};
  auto probe = co_await env.run(std::move(**python), std::move(args), folder, kProbeTimeoutMs);
  if (!probe) co_return unexpected(std::move(probe.error()));
  co_return probe_passed(probe->end);
}

// An executable go on the tool PATH is enough; nothing is started.
asio::awaitable<Expected<std::string>> go_or_none(const ToolEnv& env, const FsGate& gate) {
  std::string label(kGateLabel);
  auto lookup = [env] { return Expected<bool>(env.find_on_path("go").has_value()); };
  auto found = co_await gate.run(std::move(label), std::move(lookup));
  if (!found) co_return unexpected(std::move(found.error()));
  co_return std::string(*found ? "go" : "none");
}

}  // namespace

bool has_pytest_marker(std::string_view folder, std::string_view file, std::string_view marker) {
  const std::optional<std::string> text = read_config(folder, file);
  return text && text->find(marker) != std::string::npos;
}

Markers markers(std::string_view folder) {
  // Filled by position: the order must stay that of the fields, since all are bool and a swap
  // would still compile.
  return Markers{npm_marker(folder), pytest_marker(folder), exists_in(folder, "go.mod")};
}

// With pytest markers, a go.mod and no importable pytest, the answer is "go" if go is on the PATH,
// else "none". The npm marker is final: npm itself is not looked up.
asio::awaitable<Expected<std::string>> detect(std::string folder, ToolEnv env, const FsGate& gate) {
  std::string label(kGateLabel);
  auto look = [folder] { return Expected<Markers>(markers(folder)); };
  auto found = co_await gate.run(std::move(label), std::move(look));
  if (!found) co_return unexpected(std::move(found.error()));
  if (found->npm) co_return std::string("npm");
  if (found->pytest) {
    auto importable = co_await pytest_importable(folder, env, gate);
    if (!importable) co_return unexpected(std::move(importable.error()));
    if (*importable) co_return std::string("pytest");
  }
  if (found->go) co_return co_await go_or_none(env, gate);
  co_return std::string("none");
}

asio::awaitable<BridgeResult> route(const FsGate& gate, std::shared_ptr<ExecState> exec, std::string root,
                                    std::string base, std::optional<std::string> path) {
  if (!exec) co_return BridgeResult::failure(std::string(constants::kNoExecHost));
  std::string label(kGateLabel);
  // The step owns base and path, so the view handed to safe_from stays valid for as long as the
  // step runs. A request without a path is passed on as having none, not as an empty string.
  auto confine = [base = std::move(base), path = std::move(path)] {
    return scope::safe_from(base, path ? std::optional<std::string_view>(*path) : std::nullopt);
  };
  auto folder = co_await gate.run(std::move(label), std::move(confine));
  if (!folder) co_return BridgeResult::failure(std::move(folder.error()));
  ToolEnv env = co_await exec->tool_env(std::move(root));
  auto name = co_await detect(std::move(*folder), std::move(env), gate);
  // Unlike the confinement error above, this one may be a sandbox refusal, so it goes through
  // tool_failure to get its exit code.
  if (!name) co_return tool_env::tool_failure(std::move(name.error()));
  BridgeResult result = BridgeResult::success();
  result.output = ToolOutput{ToolOutput::TestRunner{std::move(*name)}};
  co_return result;
}

}  // namespace qvn::test_runner
