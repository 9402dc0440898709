#include "headless_chromium.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvn::test {

std::string chromium_wrapper() { return std::string(QVN_SOURCE_DIR) + "/tests/support/chromium-no-sandbox"; }

HeadlessChromium::HeadlessChromium()
    : child_(std::make_unique<ChildProcess>(std::vector<std::string>{
          chromium_wrapper(), "--headless=new", "--remote-debugging-port=0", "--user-data-dir=" + profile_.str(),
          "--no-first-run", "--no-default-browser-check", "--log-level=3", "about:blank"})) {
  const auto file = profile_ / "DevToolsActivePort";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string port;
    std::string path;
    if (std::getline(in, port) && std::getline(in, path) && !path.empty()) {
      endpoint_ = "ws://127.0.0.1:" + port + path;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("chromium wrote no DevToolsActivePort");
}

}  // namespace qvn::test
