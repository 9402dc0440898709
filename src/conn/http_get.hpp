#pragma once
// The minimal HTTP client through which discovery reads the service's configuration document:
// one GET over HTTP/1.1 on a connection of its own, no redirects, at most 64 KiB of body, a short
// error text for every failure. No cookies, proxies, compression, reuse or retry.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "conn/endpoints.hpp"
#include "conn/transport.hpp"

namespace qvn {

class HttpFetcher final : public Fetcher {
 public:
  static constexpr std::uint64_t kBodyLimit = 65536;
  static constexpr std::chrono::milliseconds kTimeLimit{5000};

  // Never fails (kept fallible for its callers). The time limit covers a whole exchange,
  // connection set-up included. The process's TLS configuration is taken by the first https
  // exchange; a configuration that cannot be built fails that exchange with its text.
  static Expected<HttpFetcher> create(std::chrono::milliseconds time_limit = kTimeLimit);

  // fetch() under the time limit; "조회 시간 초과" when the limit is reached first.
  boost::asio::awaitable<Expected<FetchResponse>> get(std::string url) override;

  // The exchange itself: the status and body of any reply outside 300-399, or an error text.
  boost::asio::awaitable<Expected<FetchResponse>> fetch(std::string url) const;

 private:
  explicit HttpFetcher(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

  std::chrono::milliseconds time_limit_;
};

}  // namespace qvn
