/*
 * Runs one request from connection to body. `send` puts the time limit around the whole of
 * `exchange`, so connecting, writing and reading share one allowance. `exchange` opens the
 * connection, builds and sends the request, then lets the status decide whether the body is read
 * and which error an oversized one becomes.
 */
#include "api/http.hpp"

#include <exception>

#include <boost/beast/http/field.hpp>

#include "conn/http_exchange.hpp"

namespace qvn {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using Result = Expected<Response, ApiError>;

// The request as it goes out: Host, the outgoing headers in order, then the body's type.
std::optional<http_exchange::Request> build(const Outgoing& out) {
  try {
    http_exchange::Request request;
    request.method_string(out.method);
    request.target(http_exchange::target(out.url));
    request.version(11);
    // `set` replaces a field while `insert` adds one, so a repeated name in `out.headers` goes out
    // repeatedly.
    request.set(http::field::host, http_exchange::host_header(out.url));
    for (const auto& [name, value] : out.headers) request.insert(name, value);
    if (out.body) {
      request.insert("content-type", "application/json");
      request.body() = *out.body;
      // Sets Content-Length from the body, so it must come after the body is assigned.
      request.prepare_payload();
    }
    return request;
  } catch (const std::exception&) {
    return std::nullopt;  // a name or value the HTTP library refuses (too long)
  }
}

ApiError status_error(unsigned status) {
  return ApiError::from_status(ServerError::create(static_cast<std::uint16_t>(status), std::nullopt, std::nullopt));
}

}  // namespace

asio::awaitable<Result> Transport::send(Outgoing outgoing) const {
  auto result = co_await http_exchange::within(timeout_, exchange(std::move(outgoing)));
  // An empty outer result means the time ran out; the inner one holds the reply or its error.
  if (!result) co_return unexpected(ApiError::timeout());
  co_return std::move(*result);
}

asio::awaitable<Result> Transport::exchange(Outgoing outgoing) const {
  auto opened = co_await HttpExchange::open(outgoing.url, tls_);
  if (!opened) co_return unexpected(ApiError::network());
  HttpExchange& exchange = *opened;

  // Held in a local so that it lives across the suspension in `send`.
  const auto request = build(outgoing);
  if (!request) co_return unexpected(ApiError::invalid_input(api_text::kBadRequest));
  if (co_await exchange.send(*request)) co_return unexpected(ApiError::network());

  const unsigned status = exchange.status();
  const bool success = status >= 200 && status <= 299;
  // A redirect is not followed and ends here, before its body is read.
  if (status >= 300 && status <= 399) co_return unexpected(status_error(status));
  switch (co_await exchange.read_body(max_response_bytes_)) {
    case HttpExchange::BodyEnd::TooLarge: {
      // For a failed request the status says more than the size, so a 500 with a huge body stays
      // ServerFailure.
      ApiError error = success ? ApiError::response_too_large() : status_error(status);
      co_return unexpected(std::move(error));
    }
    case HttpExchange::BodyEnd::Failed:
      co_return unexpected(ApiError::network());
    case HttpExchange::BodyEnd::Complete:
    case HttpExchange::BodyEnd::Stopped:  // only a sink stops a read
      break;
  }
  co_return Response{static_cast<std::uint16_t>(status), exchange.take_body()};
}

}  // namespace qvn
