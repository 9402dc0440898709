/*
 * Starts the wrapped headless browser through a short-lived IoRunner and keeps the launch result,
 * whose child and pipe ends the header's inline methods use.
 */
#include "headless_chromium.hpp"

#include <stdexcept>

#include "io_runner.hpp"

namespace qvn::test {

std::string chromium_wrapper() { return std::string(QVN_SOURCE_DIR) + "/tests/support/chromium-no-sandbox"; }

BrowserEnv headless_env() {
  BrowserEnv env;
  env.os = "linux";
  env.home = "/nonexistent";
  env.chrome = chromium_wrapper();
  env.headless = true;
  return env;
}

HeadlessChromium::HeadlessChromium() {
  IoRunner io;
  auto launched = io.run(chrome::launch_chrome(profile_.string(), headless_env()));
  if (!launched) throw std::runtime_error("chromium did not start: " + launched.error());
  // Copied before the move, so pid() still answers after kill() has emptied launched_.
  pid_ = launched->child.pid();
  launched_.emplace(std::move(*launched));
}

}  // namespace qvn::test
