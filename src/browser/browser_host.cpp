/*
 * Hands each launch to `chrome::launch_chrome`, moving both arguments and passing the timings set
 * at construction.
 */
#include "browser/browser_host.hpp"

namespace qvn {

boost::asio::awaitable<Expected<Launched>> ChromeHost::launch(std::string profile, BrowserEnv env) {
  return chrome::launch_chrome(std::move(profile), std::move(env), timings_);
}

}  // namespace qvn
