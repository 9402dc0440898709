/*
 * Turns an environment snapshot into one host's settings and looks up the machine's support folder
 * and name. env_snapshot makes such a snapshot, and Host::create reads its switches and timeouts
 * from the one it is given before storing it in the host. The host name comes from a separate
 * program run under a time and an output limit, with fallbacks.
 */
#include "host/host.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <variant>

#include "base/utf.hpp"
#include "core/exec/exec_path.hpp"
#include "core/exec/proc.hpp"
#include "core/fs/cached_read.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/js_text.hpp"

extern char** environ;

namespace qvn {

namespace {

constexpr std::uint64_t kHostnameLimitMs = 2000;
constexpr std::uint64_t kHostnameOutputCap = 4096;
constexpr const char* kLocalhost = "localhost";

// The view points into `value` and must not outlive it; create uses it only within the expression
// that holds the temporary.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

std::string kernel_hostname() {
  // The array is one byte longer than the length offered to gethostname, so its last byte stays
  // zero and ends the text even if the name was cut.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(js_text::js_trim(utf::sanitize_utf8(name.data())));
}

}  // namespace

Host Host::create(std::string home, const std::filesystem::path& support_dir, DeviceIdentity identity, bool browser,
                  HostEnv env) {
  Host h{std::move(home), utf::sanitize_utf8(support_dir.string()), std::move(identity), {}, std::nullopt};
  // This reads the parameter `env` by reference, so `env` may move into the host only after the
  // last lookup.
  const auto var = [&](std::string_view name) { return exec_path::env_get(env, name); };
  if (browser) {
    h.browser = HostBrowser{utf::sanitize_utf8((support_dir / "browser-profile").string()),
                            BrowserEnv::from_env(var, "linux", h.home)};
  }
  // Only the exact value "0" turns the sandbox off; unset, empty or "false" leaves it on.
  // Auto-approval is the reverse: only the exact value "1" turns it on.
  h.sandbox = var("QVN_BRIDGE_SANDBOX") != std::optional<std::string>("0");
  h.auto_approve = var("QVN_BRIDGE_AUTO_APPROVE") == std::optional<std::string>("1");
  h.fs_ms = timed_fs::fs_timeout_from_env(view(var("QVN_BRIDGE_FS_TIMEOUT_MS")));
  h.code_nav_ms = timed_fs::ms_from_env(view(var("QVN_BRIDGE_CODE_NAV_TIMEOUT_MS")), timed_fs::kDefaultTimeoutMs);
  h.diag_ms = timed_fs::ms_from_env(view(var("QVN_BRIDGE_DIAG_TIMEOUT_MS")), timed_fs::kDefaultTimeoutMs);
  h.env = std::move(env);
  h.open_files = std::make_shared<cached_read::OpenFiles>();
  return h;
}

namespace host {

std::filesystem::path support_dir(const std::string& home) {
  return std::filesystem::path(home) / "Library" / "Application Support" / "QuorvaneCompanion";
}

HostEnv env_snapshot() {
  HostEnv out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // A leading "=" belongs to the name, as the platform's own parsers read it.
    const auto eq = text.find('=', 1);
    // An entry without a separator is left out. "A=b=c" splits into A and b=c, and "=A=b" into =A
    // and b.
    if (eq == std::string_view::npos) continue;
    const auto name = text.substr(0, eq);
    const auto value = text.substr(eq + 1);
    if (!utf::is_valid_utf8(name) || !utf::is_valid_utf8(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

boost::asio::awaitable<std::string> hostname(std::string program) {
  ProcSpec lookup;
  lookup.program = std::move(program);
  lookup.timeout_ms = kHostnameLimitMs;
  lookup.max_output = kHostnameOutputCap;
  lookup.null_stdin = true;
  lookup.null_stderr = true;
  const ProcOutput out = co_await proc::run(std::move(lookup));
  std::string name;
  // The kernel is asked only when the program could not be started. A timeout, a non-zero exit or
  // blank output leaves the name empty and so ends in "localhost".
  if (std::holds_alternative<ProcSpawnFailed>(out.end)) {
    name = kernel_hostname();
  } else if (out.end == ProcEnd(ProcExit{0})) {
    name = std::string(js_text::js_trim(out.stdout));
  }
  co_return name.empty() ? std::string(kLocalhost) : name;
}

}  // namespace host
}  // namespace qvn
