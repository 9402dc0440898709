#pragma once
// A real headless chromium for one test, on a profile in a temporary folder (which also holds the
// folders the launch keeps beside the profile), started as the host starts it
// (--remote-debugging-pipe) through the wrapper in tests/support (which adds --no-sandbox when
// running as root). The test takes this side's pipe ends to open a client. Killed and reaped on
// destruction.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "browser/chrome.hpp"
#include "temp_dir.hpp"

namespace qvn::test {

// The wrapper script's path (what QVN_BRIDGE_CHROME names in tests).
std::string chromium_wrapper();

// The settings a test browser is launched with: the wrapper, headless.
BrowserEnv headless_env();

class HeadlessChromium {
 public:
  HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // This side's pipe ends (once).
  CdpPipe take_pipe() { return std::move(launched_->pipe); }
  const std::filesystem::path& profile() const { return profile_; }
  pid_t pid() const { return pid_; }
  // Whether the browser has ended (reaped then).
  bool has_ended() { return !launched_ || launched_->child.reaped() || launched_->child.try_wait().has_value(); }
  // Ends the browser at once (SIGKILL) and reaps it.
  void kill() { launched_.reset(); }

 private:
  TempDir dir_;
  std::filesystem::path profile_ = dir_.path() / "profile";
  std::optional<Launched> launched_;
  pid_t pid_ = -1;
};

}  // namespace qvn::test
