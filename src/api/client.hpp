#pragma once
// The task API client: builds one request from the endpoint table, sends it on a fresh
// connection under the client's limits and decodes the service's envelope. Nothing is retried,
// cached or logged. The client is immutable; concurrent calls are allowed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/decode.hpp"
#include "api/endpoints.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
#include "api/secret.hpp"
#include "base/expected.hpp"

namespace qvn {

struct RequestLimits {
  std::uint64_t max_response_bytes = 0;
  std::chrono::nanoseconds timeout{0};
};

class ApiClient {
 public:
  // Checks the base address, then the limits (both non-zero), then builds the TLS configuration.
  static Expected<ApiClient, ApiError> create(std::string_view base, ApiKey key, RequestLimits limits);

  // One request and its record of type T (TaskList, TaskDetail), or the one error it ended in.
  template <class T>
  boost::asio::awaitable<Expected<T, ApiError>> call(Prepared prepared) const {
    auto response = co_await send(std::move(prepared));
    if (!response) co_return unexpected(std::move(response.error()));
    co_return decode::decode<T>(*response);
  }

  // The request of `prepared` with the x-api-key header (and idempotency-key and body when it has
  // them), sent through the transport; the reply undecoded.
  boost::asio::awaitable<Expected<Response, ApiError>> send(Prepared prepared) const;

 private:
  ApiClient(Url base, ApiKey key, Transport transport)
      : base_(std::move(base)), key_(std::move(key)), transport_(std::move(transport)) {}

  Url base_;
  ApiKey key_;
  Transport transport_;
};

namespace client {

// The task-detail request: GET /api/agent-tasks/{taskId}.
Prepared req_get_task(std::string task_id);

// The task-list request: GET /api/agent-tasks?executor=local, then deviceId and status when given.
Prepared req_list_tasks(std::optional<std::string> device_id, std::optional<std::string> status);

}  // namespace client
}  // namespace qvn
