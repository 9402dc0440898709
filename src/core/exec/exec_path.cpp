#include "core/exec/exec_path.hpp"

#include <algorithm>

#include "base/text_split.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_path.hpp"

namespace qvn::exec_path {

namespace {

using text_split::split;

bool absolute(std::string_view piece) { return !piece.empty() && piece.front() == '/'; }

// Appends the absolute pieces not yet in the list.
void add_entries(std::vector<std::string>& list, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    if (absolute(piece) && std::find(list.begin(), list.end(), piece) == list.end()) list.emplace_back(piece);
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
  const std::string whole = path.value_or("");
  std::vector<std::string> kept;
  for (std::string_view piece : split(whole, ':')) {
    if (absolute(piece)) kept.emplace_back(piece);
  }
  return kept.empty() ? std::string(kFallbackPath) : join_path(kept);
}

ProcSpec probe(std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
               std::map<std::string, std::string> env) {
  ProcSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.env = std::move(env);
  spec.timeout_ms = kProbeTimeoutMs;
  spec.max_output = kProbeMaxOutput;
  spec.null_stdin = true;
  spec.null_stderr = true;
  return spec;
}

boost::asio::awaitable<std::optional<std::string>> run_ok(ProcSpec spec) {
  ProcOutput out = co_await proc::run(std::move(spec));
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
  for (std::string_view line : split(js_text::js_trim(*mise), '\n')) add_entries(merged, split(line, ':'));
  add_entries(merged, std::vector<std::string_view>(base.begin(), base.end()));
  return join_path(merged);
}

}  // namespace qvn::exec_path
