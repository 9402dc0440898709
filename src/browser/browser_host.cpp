#include "browser/browser_host.hpp"

namespace qvn {

std::optional<std::string> ChromeHost::read_endpoint(const std::string& profile) {
  return chrome::read_devtools_endpoint(profile);
}

boost::asio::awaitable<Expected<CdpIo, boost::system::error_code>> ChromeHost::connect(std::uint16_t port) {
  return cdp::connect_loopback(port);
}

boost::asio::awaitable<Expected<Launched>> ChromeHost::launch(std::string profile, BrowserEnv env) {
  return chrome::launch_chrome(std::move(profile), std::move(env), timings_);
}

}  // namespace qvn
