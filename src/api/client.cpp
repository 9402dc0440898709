#include "api/client.hpp"

#include <utility>

#include "base/json.hpp"
#include "conn/transport.hpp"

namespace qvn {

Expected<ApiClient, ApiError> ApiClient::create(std::string_view base, ApiKey key, RequestLimits limits) {
  auto url = endpoints::parse_base(base);
  if (!url) return unexpected(std::move(url.error()));
  if (limits.max_response_bytes == 0 || limits.timeout <= std::chrono::nanoseconds::zero())
    return unexpected(ApiError::invalid_input(api_text::kZeroLimit));
  auto tls = transport::tls_config();
  if (!tls) return unexpected(ApiError::invalid_input(api_text::kTlsConfig));
  return ApiClient(std::move(*url), std::move(key), Transport(*tls, limits.max_response_bytes, limits.timeout));
}

boost::asio::awaitable<Expected<Response, ApiError>> ApiClient::send(Prepared prepared) const {
  auto url = endpoints::build_url(base_, prepared);
  if (!url) co_return unexpected(std::move(url.error()));
  Outgoing outgoing{std::string(endpoints::kTable[prepared.endpoint].method), std::move(*url), {}, std::nullopt};
  outgoing.headers.emplace_back("x-api-key", key_.header_value());
  if (prepared.idempotency_key) {
    if (!transport::valid_header_value(*prepared.idempotency_key))
      co_return unexpected(ApiError::invalid_input(api_text::kBadIdempotencyKey));
    outgoing.headers.emplace_back("idempotency-key", *prepared.idempotency_key);
  }
  // Writing a JSON value cannot fail here: text that is not UTF-8 is written with U+FFFD.
  if (prepared.body) outgoing.body = json::dump_compact(*prepared.body);
  co_return co_await transport_.send(std::move(outgoing));
}

namespace client {

Prepared req_get_task(std::string task_id) {
  Prepared p(endpoints::kGetTask);
  p.param(std::move(task_id));
  return p;
}

Prepared req_list_tasks(std::optional<std::string> device_id, std::optional<std::string> status) {
  Prepared p(endpoints::kListTasks);
  p.query("executor", "local").query("deviceId", std::move(device_id)).query("status", std::move(status));
  return p;
}

}  // namespace client
}  // namespace qvn
