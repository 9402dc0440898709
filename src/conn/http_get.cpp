/*
 * Fetches one URL into a status and body and turns each failure on the way into a text. get races
 * fetch against the time limit; the exchange lives in fetch's frame, so giving up there also
 * closes the connection. Statuses such as 404 or 500 count as answers and reach the caller with
 * their body.
 */
#include "conn/http_get.hpp"

#include <boost/beast/http/field.hpp>

#include "conn/http_exchange.hpp"

namespace qvn {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

Expected<FetchResponse> fail(std::string text) { return unexpected(std::move(text)); }

}  // namespace

Expected<HttpFetcher> HttpFetcher::create(std::chrono::milliseconds time_limit) {
  return HttpFetcher(time_limit);
}

asio::awaitable<Expected<FetchResponse>> HttpFetcher::get(std::string url) {
  auto result = co_await http_exchange::within(time_limit_, fetch(std::move(url)));
  // Two layers: an empty optional means the limit came first, while a failure of fetch itself sits
  // in the Expected inside.
  if (!result) co_return fail("조회 시간 초과");
  co_return std::move(*result);
}

asio::awaitable<Expected<FetchResponse>> HttpFetcher::fetch(std::string url_text) const {
  const auto parsed = Url::parse(url_text);
  if (!parsed) co_return fail(std::string(parsed.error()));
  const Url& url = *parsed;
  // No expiry is passed, so fetch called directly has no time limit of its own.
  auto opened = co_await HttpExchange::open(url);
  if (!opened) co_return fail(opened.error().text("지원하지 않는 방식: ", "호스트 없음", "포트 없음"));
  HttpExchange& exchange = *opened;

  // Exactly one header: no user agent, no accept, no connection header.
  http_exchange::Request request(http::verb::get, http_exchange::target(url), 11);
  request.set(http::field::host, http_exchange::host_header(url));
  if (const auto ec = co_await exchange.send(request)) co_return fail(ec.message());

  const unsigned status = exchange.status();
  // Decided before the body is read; 304 is refused too.
  if (status >= 300 && status <= 399) co_return fail("리디렉션은 따르지 않는다: " + std::to_string(status));
  switch (co_await exchange.read_body(kBodyLimit)) {
    case HttpExchange::BodyEnd::TooLarge:
      co_return fail("length limit exceeded");
    case HttpExchange::BodyEnd::Failed:
      co_return fail(exchange.error().message());
    case HttpExchange::BodyEnd::Complete:
    case HttpExchange::BodyEnd::Stopped:  // only a sink stops a read
      break;
  }
  co_return FetchResponse{static_cast<std::uint16_t>(status), exchange.take_body()};
}

}  // namespace qvn
