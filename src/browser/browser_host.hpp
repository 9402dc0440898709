#pragma once
// How a local browser reaches its browser: by launching one on the profile, whose DevTools
// protocol runs over a pair of pipes only this process holds. `ChromeHost` does it for the local
// Chrome-family browser; tests put their own in its place.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "browser/chrome.hpp"
#include "core/browser_env.hpp"

namespace qvn {

class BrowserHost {
 public:
  BrowserHost() = default;
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;
  virtual ~BrowserHost() = default;

  // Starts a browser on the profile and waits for its first answer on the pipe.
  virtual boost::asio::awaitable<Expected<Launched>> launch(std::string profile, BrowserEnv env) = 0;
};

class ChromeHost : public BrowserHost {
 public:
  // Tests scale the launch's waits; the host uses the defaults.
  explicit ChromeHost(chrome::LaunchTimings timings = {}) : timings_(timings) {}

  boost::asio::awaitable<Expected<Launched>> launch(std::string profile, BrowserEnv env) override;

 private:
  chrome::LaunchTimings timings_;
};

}  // namespace qvn
