#pragma once
// The browser tool's settings, read once from the environment when a host starts and copied into
// the host's local browser. Nothing rereads the environment later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

struct BrowserEnv {
  // Gives a variable's value, or nothing when it is absent or unusable.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  std::string os;
  std::string home;
  std::vector<std::string> program_folders;  // PROGRAMFILES, PROGRAMFILES(X86), LOCALAPPDATA
  std::optional<std::string> chrome;         // QVN_BRIDGE_CHROME, taken as it is
  std::uint64_t timeout_ms = 20000;
  std::uint64_t extract_ready_ms = 20000;
  std::uint64_t download_wait_ms = 5000;
  std::uint64_t upload_max_file_bytes = 8388608;
  bool headless = false;

  // Each number falls back to its default unless it is a plain decimal; the readiness wait falls
  // back to the step timeout actually read.
  static BrowserEnv from_env(const Lookup& var, std::string os, std::string home);

  friend bool operator==(const BrowserEnv&, const BrowserEnv&) = default;
};

}  // namespace qvn
