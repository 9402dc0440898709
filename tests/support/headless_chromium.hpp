#pragma once
// A real headless chromium for one test, on a temporary profile, started through the wrapper in
// tests/support (which adds --no-sandbox when running as root) with --remote-debugging-port=0.
// Its DevTools endpoint is read from the profile's DevToolsActivePort. Killed and reaped on
// destruction.

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace qvn::test {

// The wrapper script's path (what QVN_BRIDGE_CHROME names in tests).
std::string chromium_wrapper();

class HeadlessChromium {
 public:
  HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // "ws://127.0.0.1:PORT/devtools/browser/..."
  const std::string& endpoint() const { return endpoint_; }
  const std::filesystem::path& profile() const { return profile_.path(); }
  pid_t pid() const { return child_->pid(); }
  // Ends the browser at once (SIGKILL) and reaps it.
  void kill() { child_.reset(); }

 private:
  TempDir profile_;
  std::unique_ptr<ChildProcess> child_;
  std::string endpoint_;
};

}  // namespace qvn::test
