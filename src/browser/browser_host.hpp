#pragma once
// How a local browser reaches its browser: where the running browser's endpoint is read, how a
// byte stream to its port is opened and how a new browser is launched. `ChromeHost` does it for
// the local Chrome-family browser; tests put their own in its place.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome.hpp"
#include "core/browser_env.hpp"

namespace qvn {

class BrowserHost {
 public:
  BrowserHost() = default;
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;
  virtual ~BrowserHost() = default;

  // The DevTools endpoint of a browser running on the profile, if one says so.
  virtual std::optional<std::string> read_endpoint(const std::string& profile) = 0;
  // A byte stream to 127.0.0.1 at the port, on the calling coroutine's executor.
  virtual boost::asio::awaitable<Expected<CdpIo, boost::system::error_code>> connect(std::uint16_t port) = 0;
  // Starts a browser on the profile and waits for its endpoint.
  virtual boost::asio::awaitable<Expected<Launched>> launch(std::string profile, BrowserEnv env) = 0;
};

class ChromeHost : public BrowserHost {
 public:
  // Tests scale the launch's endpoint wait; the host uses the defaults.
  explicit ChromeHost(chrome::LaunchTimings timings = {}) : timings_(timings) {}

  std::optional<std::string> read_endpoint(const std::string& profile) override;
  boost::asio::awaitable<Expected<CdpIo, boost::system::error_code>> connect(std::uint16_t port) override;
  boost::asio::awaitable<Expected<Launched>> launch(std::string profile, BrowserEnv env) override;

 private:
  chrome::LaunchTimings timings_;
};

}  // namespace qvn
