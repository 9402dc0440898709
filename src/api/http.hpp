#pragma once
// The task API client's transport: one request on a fresh HTTP/1.1 connection under the
// client's time limit, the body read through the client's size limit once the status is known.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/decode.hpp"
#include "api/error.hpp"
#include "base/expected.hpp"
#include "url/url.hpp"

namespace qvn {

class TlsConfig;

// What the transport sends: the method of the endpoint table, the URL, the headers in order and
// an optional body (JSON text).
struct Outgoing {
  std::string method;
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

class Transport {
 public:
  Transport(std::shared_ptr<TlsConfig> tls, std::uint64_t max_response_bytes, std::chrono::nanoseconds timeout)
      : tls_(std::move(tls)), max_response_bytes_(max_response_bytes), timeout_(timeout) {}

  // The status and whole body of a reply outside 300-399. A 3xx reply, and any reply other than
  // 2xx whose body is over the limit, becomes the status mapping's error with an empty account;
  // a 2xx body over the limit is ResponseTooLarge. Connection and protocol failures are Network,
  // the time limit Timeout. The connection is closed when the call ends in any way, including
  // its caller abandoning it.
  boost::asio::awaitable<Expected<Response, ApiError>> send(Outgoing outgoing) const;

 private:
  boost::asio::awaitable<Expected<Response, ApiError>> exchange(Outgoing outgoing) const;

  std::shared_ptr<TlsConfig> tls_;
  std::uint64_t max_response_bytes_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace qvn
