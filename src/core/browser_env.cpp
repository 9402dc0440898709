/*
 * Builds the browser settings through the caller's lookup function, which supplies each variable,
 * while the system name and home folder arrive as arguments.
 */
#include "core/browser_env.hpp"

#include "base/env_number.hpp"

namespace qvn {

namespace {

std::optional<std::string> non_empty(const BrowserEnv::Lookup& var, std::string_view name) {
  auto value = var(name);
  // A blank value counts as absent, so it adds no program folder and leaves chrome unset.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::uint64_t number(const BrowserEnv::Lookup& var, std::string_view name, std::uint64_t fallback) {
  const auto value = var(name);
  return env_number::parse_u64(value ? std::optional<std::string_view>(*value) : std::nullopt).value_or(fallback);
}

}  // namespace

BrowserEnv BrowserEnv::from_env(const Lookup& var, std::string os, std::string home) {
  BrowserEnv env;
  env.os = std::move(os);
  env.home = std::move(home);
  for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
    if (auto folder = non_empty(var, name)) env.program_folders.push_back(std::move(*folder));
  }
  env.chrome = non_empty(var, "QVN_BRIDGE_CHROME");
  env.timeout_ms = number(var, "QVN_BRIDGE_BROWSER_TIMEOUT_MS", 20000);
  // Must come after the timeout is read: a timeout of 30000 with this variable absent gives 30000
  // here.
  env.extract_ready_ms = number(var, "QVN_BRIDGE_BROWSER_EXTRACT_READY_MS", env.timeout_ms);
  env.download_wait_ms = number(var, "QVN_BRIDGE_BROWSER_DOWNLOAD_WAIT_MS", 5000);
  env.upload_max_file_bytes = number(var, "QVN_BRIDGE_UPLOAD_MAX_FILE_BYTES", 8388608);
  // Only the exact text 1 gives true; an absent variable or "true" gives false.
  env.headless = var("QVN_BRIDGE_BROWSER_HEADLESS") == std::optional<std::string>("1");
  return env;
}

}  // namespace qvn
