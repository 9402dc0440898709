#include "core/exec/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "base/text_split.hpp"
#include "core/constants.hpp"
#include "core/exec/exec.hpp"
#include "core/exec/exec_state.hpp"
#include "core/exec/sandbox_profile.hpp"
#include "core/fs/dir_scan.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/scope.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/js_regex.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::diagnostics {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 8> kScriptExtensions = {".ts", ".tsx", ".mts", ".cts",
                                                               ".js", ".jsx", ".mjs", ".cjs"};

// Decimal digits that fit in 64 bits; nothing for an empty text, other characters or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string cut_message(std::string_view text) {
  return std::string(js_text::utf16_prefix(text, kMessageUnits));
}

std::size_t digit_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - from;
}

// The line number after the last `marker` in text that is followed by a digit.
std::optional<std::string_view> digits_after_last(std::string_view text, std::string_view marker) {
  for (std::size_t at = text.rfind(marker); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(marker, at - 1)) {
    const std::size_t from = at + marker.size();
    if (const std::size_t n = digit_run(text, from); n > 0) return text.substr(from, n);
  }
  return std::nullopt;
}

// Where Python places a compile error: the `File "...", line N` line of the traceback or, for
// the errors it reports on one line, the closing "(name, line N)". A "line " inside a path or a
// message says nothing, so it is never taken.
std::uint64_t py_error_line(std::string_view output, std::string_view message) {
  std::optional<std::string_view> digits;
  for (std::string_view raw : text_split::split(output, '\n')) {
    const std::string_view line = js_text::js_trim(raw);
    if (!line.starts_with("File \"")) continue;
    if (auto found = digits_after_last(line, "\", line ")) digits = found;
  }
  if (!digits && message.ends_with(")")) {
    const std::string_view head = message.substr(0, message.size() - 1);
    if (auto found = digits_after_last(head, ", line "); found && head.ends_with(*found)) digits = found;
  }
  if (!digits) return 1;
  return parse_u64(*digits).value_or(1);
}

// Exists and lies where the tool sandbox cannot read it.
bool unreadable(std::string_view path, const ReadScope& scope) {
  const std::optional<std::string> real = git_trust::real(path);
  return real && !sandbox_profile::reachable(scope, *real);
}

// Examines the links of one folder. Nothing: the scan goes on; a value: its answer.
std::optional<bool> examine_links(const std::string& folder, const std::vector<dir_scan::Entry>& entries,
                                  const ReadScope& scope, std::size_t& examined) {
  for (const dir_scan::Entry& entry : entries) {
    if (!entry.is_link) continue;
    if (examined >= kLinkScanMax) return false;
    ++examined;
    if (unreadable(node_path::join({folder, entry.name}), scope)) return true;
  }
  return std::nullopt;
}

Expected<ToolRun> finished_run(const std::string& program, ProcOutput out) {
  if (const auto* failed = std::get_if<ProcSpawnFailed>(&out.end)) {
    // A compiler that never started has checked nothing; reporting an empty run would read as clean.
    return unexpected(node_error::format(failed->error, "spawn", program));
  }
  ToolRun run;
  run.output = std::move(out.stdout) + "\n" + out.stderr;
  const auto* exit = std::get_if<ProcExit>(&out.end);
  run.exited_ok = exit && exit->code == 0;
  run.cut_short = std::holds_alternative<ProcTimeout>(out.end) || std::holds_alternative<ProcOverflow>(out.end);
  return run;
}

bool mentions_error(std::string_view output) {
  return output.find("Error") != std::string_view::npos || output.find("error") != std::string_view::npos;
}

void append(std::vector<Diagnostic>& to, std::vector<Diagnostic> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// What the checks of one request have gathered so far.
struct Findings {
  std::vector<Diagnostic> list;
  std::size_t tsc_runs = 0;
  std::size_t py_runs = 0;
  bool cut_short = false;
};

asio::awaitable<Expected<std::monostate>> check_project(const Checks& checks, const Plan::Project& project,
                                                       const FsGate& gate, Findings& found) {
  if (checks.scope) {
    std::string label(kGateLabel);
    auto scan = [tsc = project.tsc, scope = *checks.scope] { return Expected<bool>(unreachable_link(tsc, scope)); };
    auto unreachable = co_await gate.run(std::move(label), std::move(scan));
    if (!unreachable) co_return unexpected(std::move(unreachable.error()));
    if (*unreachable) co_return std::monostate{};
  }
  const std::string folder = node_path::dirname(project.tsconfig);
  std::vector<std::string> args{"--noEmit", "--pretty", "false", "-p", project.tsconfig};
  if (checks.confirm) {
    std::string shown = command_line(project.tsc, args);
    if (!co_await checks.confirm(std::move(shown))) co_return unexpected(std::string(constants::kExecRefused));
  }
  auto run = co_await run_tool(checks.env, project.tsc, std::move(args), folder, checks.timeout_ms);
  if (!run) co_return unexpected(std::move(run.error()));
  found.cut_short = found.cut_short || run->cut_short;
  // Inside the sandbox a configuration the project extends may be unreadable; such a run
  // checked nothing that could be reported.
  if (checks.scope && run->output.find("error TS5083:") != std::string::npos) co_return std::monostate{};
  append(found.list, parse_tsc(run->output, checks.base, folder));
  ++found.tsc_runs;
  co_return std::monostate{};
}

asio::awaitable<Expected<std::monostate>> check_python(const Checks& checks, const std::vector<std::string>& files,
                                                      const FsGate& gate, Findings& found) {
  if (auto refusal = checks.env.ensure_profile()) co_return unexpected(std::move(*refusal));
  std::string label(kGateLabel);
  auto lookup = [env = checks.env] { return Expected<std::optional<std::string>>(env.find_on_path("python3")); };
  auto python = co_await gate.run(std::move(label), std::move(lookup));
  if (!python) co_return unexpected(std::move(python.error()));
  for (const std::string& file : files) {
    ToolRun run{"\n", false, false};  // without python3 the file stays unchecked
    if (*python) {
      std::vector<std::string> args{"-I", "-m", "py_compile", file};
      auto ran = co_await run_tool(checks.env, **python, std::move(args), checks.base, checks.timeout_ms);
      if (!ran) co_return unexpected(std::move(ran.error()));
      run = std::move(*ran);
    }
    found.cut_short = found.cut_short || run.cut_short;
    if (py_unchecked(run.output, run.exited_ok)) continue;
    ++found.py_runs;
    if (mentions_error(run.output)) append(found.list, parse_py_compile(run.output, checks.base, file));
  }
  co_return std::monostate{};
}

}  // namespace

const std::optional<JsRegex>& tsc_regex() {
  static const std::optional<JsRegex> compiled = js_regex::compile(TSC_RE, false).regex;
  return compiled;
}

Plan plan(std::string_view base, const std::vector<std::string>& paths) {
  Plan out;
  const std::string prefix = std::string(base) + "/";
  for (const std::string& path : paths) {
    if (path == base || !path.starts_with(prefix)) continue;
    const std::string ext = node_path::extname(path);
    if (ext == ".py") {
      out.python.push_back(path);
      continue;
    }
    if (std::find(kScriptExtensions.begin(), kScriptExtensions.end(), ext) == kScriptExtensions.end()) continue;
    std::optional<std::string> tsconfig = find_upward(path, base, "tsconfig.json");
    std::optional<std::string> tsc = find_upward(path, base, "node_modules/.bin/tsc");
    if (!tsconfig || !tsc) continue;
    const bool listed = std::any_of(out.projects.begin(), out.projects.end(),
                                    [&](const Plan::Project& p) { return p.tsconfig == *tsconfig; });
    if (!listed) out.projects.push_back(Plan::Project{std::move(*tsconfig), std::move(*tsc)});
  }
  return out;
}

std::optional<std::string> find_upward(std::string_view file, std::string_view base, std::string_view name) {
  std::string dir = node_path::dirname(file);
  for (;;) {
    std::string candidate = node_path::join({dir, name});
    if (tool_env::exists(candidate)) return candidate;
    std::string parent = node_path::dirname(dir);
    if (dir == base || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

bool unreachable_link(std::string_view tsc, const ReadScope& scope) {
  if (unreadable(tsc, scope)) return true;
  const std::string modules = node_path::dirname(node_path::dirname(tsc));
  if (unreadable(modules, scope)) return true;
  std::size_t examined = 0;
  const std::vector<dir_scan::Entry> top = dir_scan::entries(modules);
  if (auto answer = examine_links(modules, top, scope, examined)) return *answer;
  for (const dir_scan::Entry& entry : top) {
    if (!entry.is_dir || !entry.name.starts_with('@')) continue;
    const std::string scoped = node_path::join({modules, entry.name});
    if (auto answer = examine_links(scoped, dir_scan::entries(scoped), scope, examined)) return *answer;
  }
  return false;
}

asio::awaitable<Expected<ToolRun>> run_tool(const ToolEnv& env, std::string program, std::vector<std::string> args,
                                            std::string cwd, std::uint64_t timeout_ms) {
  auto out = co_await env.run(program, std::move(args), std::move(cwd), timeout_ms);
  if (!out) co_return unexpected(std::move(out.error()));
  co_return finished_run(program, std::move(*out));
}

std::vector<Diagnostic> parse_tsc(std::string_view output, std::string_view base, std::string_view project) {
  std::vector<Diagnostic> out;
  const std::optional<JsRegex>& re = tsc_regex();
  if (!re) return out;
  for (std::string_view raw : text_split::split(output, '\n')) {
    const auto groups = re->exec(js_text::js_trim(raw));
    if (!groups || groups->size() < 7) continue;
    const auto& g = *groups;
    if (!g[1] || !g[2] || !g[3] || !g[4] || !g[5]) continue;
    const std::optional<std::uint64_t> line = parse_u64(*g[2]);
    const std::optional<std::uint64_t> col = parse_u64(*g[3]);
    if (!line || !col) continue;
    Diagnostic d;
    d.path = node_path::relative(base, node_path::resolve(project, *g[1]));
    d.line = *line;
    d.col = *col;
    d.severity = *g[4] == "warning" ? "warning" : "error";
    d.code = *g[5];
    d.message = g[6] ? cut_message(*g[6]) : std::string();
    d.source = "tsc";
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Diagnostic> parse_py_compile(std::string_view output, std::string_view base, std::string_view file) {
  const std::string_view trimmed = js_text::js_trim(output);
  if (trimmed.empty()) return {};
  std::string_view last;
  for (std::string_view raw : text_split::split(trimmed, '\n')) {
    if (!raw.empty()) last = raw;
  }
  const std::string_view message = js_text::js_trim(last);
  Diagnostic d;
  d.path = node_path::relative(base, file);
  d.line = py_error_line(output, message);
  d.col = 1;
  d.severity = "error";
  d.message = cut_message(message);
  d.source = "py_compile";
  return {std::move(d)};
}

bool py_unchecked(std::string_view output, bool exited_ok) {
  for (std::string_view raw : text_split::split(output, '\n')) {
    if (raw.starts_with("Fatal Python error:")) return true;
  }
  if (exited_ok) return false;
  return !mentions_error(output);
}

Capped cap(std::vector<Diagnostic> list) {
  Capped out;
  std::map<std::string, std::size_t, std::less<>> per_path;
  for (Diagnostic& d : list) {
    std::size_t& count = per_path[d.path];
    if (count >= kPerPathMax) {
      out.truncated = true;
      continue;
    }
    if (out.kept.size() >= kTotalMax) {
      out.truncated = true;
      break;
    }
    ++count;
    out.kept.push_back(std::move(d));
  }
  return out;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  auto quoted = [](std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("/._-+=:,@").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string line = quoted(program);
  for (const auto& a : args) {
    line += ' ';  // not `" " + text`: GCC 12 at -O3 reports a false -Wrestrict there
    line += quoted(a);
  }
  return line;
}

std::string server_kind(std::size_t tsc_runs, std::size_t py_runs) {
  if (tsc_runs > 0 && py_runs > 0) return "tsc+py_compile";
  if (tsc_runs > 0) return "tsc";
  if (py_runs > 0) return "py_compile";
  return "none";
}

asio::awaitable<BridgeResult> collect(Checks checks, const FsGate& gate) {
  std::string label(kGateLabel);
  auto planning = [base = checks.base, paths = checks.paths] { return Expected<Plan>(plan(base, paths)); };
  auto planned = co_await gate.run(std::move(label), std::move(planning));
  if (!planned) co_return tool_env::tool_failure(std::move(planned.error()));
  Findings found;
  for (const Plan::Project& project : planned->projects) {
    auto done = co_await check_project(checks, project, gate, found);
    if (!done) co_return tool_env::tool_failure(std::move(done.error()));
  }
  if (!planned->python.empty()) {
    auto done = co_await check_python(checks, planned->python, gate, found);
    if (!done) co_return tool_env::tool_failure(std::move(done.error()));
  }
  Capped capped = cap(std::move(found.list));
  BridgeResult result = BridgeResult::success();
  result.output = ToolOutput{ToolOutput::Diagnostics{std::move(capped.kept), server_kind(found.tsc_runs, found.py_runs)}};
  // A run stopped by its time limit or output cap may have missed findings: never a clean check.
  result.truncated = capped.truncated || found.cut_short;
  co_return result;
}

asio::awaitable<BridgeResult> collect_with(const FsGate& gate, std::shared_ptr<ExecState> exec, std::string root,
                                           std::string base, std::vector<std::optional<std::string>> paths,
                                           std::uint64_t timeout_ms, std::optional<std::string> task_id) {
  if (!exec) co_return BridgeResult::failure(std::string(constants::kNoExecHost));
  std::string label(kGateLabel);
  auto confine = [base, paths = std::move(paths)]() -> Expected<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const std::optional<std::string>& entry : paths) {
      auto resolved = scope::safe_from(base, entry ? std::optional<std::string_view>(*entry) : std::nullopt);
      if (!resolved) return unexpected(std::move(resolved.error()));
      out.push_back(std::move(*resolved));
    }
    return out;
  };
  auto resolved = co_await gate.run(std::move(label), std::move(confine));
  if (!resolved) co_return BridgeResult::failure(std::move(resolved.error()));
  ToolEnv env = co_await exec->tool_env(std::move(root));
  ConfirmRun confirm;
  if (std::holds_alternative<ToolSandboxOff>(env.sandbox)) {
    confirm = [exec, task_id = std::move(task_id), base](std::string command) -> asio::awaitable<bool> {
      co_return co_await exec::approved(*exec, command, task_id, base);
    };
  }
  Checks checks{std::move(base), std::move(*resolved), std::move(env), exec->tool_reach(), timeout_ms,
                std::move(confirm)};
  co_return co_await collect(std::move(checks), gate);
}

}  // namespace qvn::diagnostics
