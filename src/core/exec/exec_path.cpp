/*
 * Builds the PATH strings handed to child processes and the probe runs that feed them. A probe job
 * goes through run_ok, and its text, or nothing when the run failed, goes into merge_exec_path
 * together with the host's PATH. A repeated folder keeps its earliest place, so the order in which
 * the sources are added decides which folder wins a lookup. Nothing is kept between calls.
 */
#include "core/exec/exec_path.hpp"

#include <algorithm>

#include "base/text_split.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_path.hpp"

namespace qvn::exec_path {

namespace {

using text_split::split;

bool absolute(std::string_view dir) { return !dir.empty() && dir.front() == '/'; }

// Appends the absolute dirs not yet in the list.
void add_entries(std::vector<std::string>& list, const std::vector<std::string_view>& dirs) {
  for (std::string_view dir : dirs) {
    // An empty piece or a relative folder such as "bin" is dropped, since it would mean a
    // different place in each working folder.
    if (absolute(dir) && std::find(list.begin(), list.end(), dir) == list.end()) list.emplace_back(dir);
  }
}

std::string join_path(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& entry : list) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

}  // namespace

std::optional<std::string> env_get(const EnvPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string login_shell(const EnvPairs& pairs) {
  auto shell = env_get(pairs, "SHELL");
  return shell && !shell->empty() ? *shell : std::string(kFallbackShell);
}

std::string abs_path_entries(const std::optional<std::string>& path, std::uint8_t platform) {
  if (platform == kPlatformWindows) return path.value_or("");
  // The split pieces are views into this string, so it has to stay alive for the whole loop.
  const std::string whole = path.value_or("");
  std::vector<std::string> kept;
  for (std::string_view dir : split(whole, ':')) {
    if (absolute(dir)) kept.emplace_back(dir);
  }
  return kept.empty() ? std::string(kFallbackPath) : join_path(kept);
}

ProcSpec probe(std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
               std::map<std::string, std::string> env) {
  ProcSpec job;
  job.program = std::move(program);
  job.args = std::move(args);
  job.cwd = std::move(cwd);
  job.env = std::move(env);
  job.timeout_ms = kProbeTimeoutMs;
  job.max_output = kProbeMaxOutput;
  job.null_stdin = true;
  job.null_stderr = true;
  return job;
}

boost::asio::awaitable<std::optional<std::string>> run_ok(ProcSpec job) {
  ProcOutput out = co_await proc::run(std::move(job));
  // A timeout, an overflow, a failed start or a non-zero code gives nothing, so partial output is
  // dropped.
  if (out.end == ProcEnd{ProcExit{0}}) co_return std::move(out.stdout);
  co_return std::nullopt;
}

std::string merge_exec_path(const std::optional<std::string>& login, const std::optional<std::string>& host_path,
                            std::string_view home, const std::optional<std::string>& mise) {
  std::vector<std::string> base;
  if (login) add_entries(base, split(js_text::js_trim(*login), ':'));
  if (host_path) add_entries(base, split(*host_path, ':'));
  const std::string local_bin = node_path::join({home, ".local/bin"});
  const std::string mise_shims = node_path::join({home, ".local/share/mise/shims"});
  add_entries(base, {"/opt/homebrew/bin", "/usr/local/bin", local_bin, mise_shims});
  if (!mise) return join_path(base);

  std::vector<std::string> merged;
  // A line may hold one folder or a colon-separated list. With the lines /m/a and /m/b and a base
  // of /usr/bin:/m/a:/bin, the result is /m/a:/m/b:/usr/bin:/bin.
  for (std::string_view line : split(js_text::js_trim(*mise), '\n')) add_entries(merged, split(line, ':'));
  add_entries(merged, std::vector<std::string_view>(base.begin(), base.end()));
  return join_path(merged);
}

}  // namespace qvn::exec_path
