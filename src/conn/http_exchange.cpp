#include "conn/http_exchange.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace qvn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace http_exchange {

std::string target(const Url& url) {
  std::string out = url.pathname();
  if (url.query()) out += "?" + *url.query();
  return out;
}

std::string host_header(const Url& url) {
  std::string out = url.host_value() ? url.host_value()->text : std::string();
  if (url.port_number()) {
    out += ':';  // not `":" + text`: GCC 12 at -O3 reports a false -Wrestrict there
    out += std::to_string(*url.port_number());
  }
  return out;
}

bool interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

}  // namespace http_exchange

HttpExchange::HttpExchange(AsyncStream stream) : stream_(std::move(stream)) {}

asio::awaitable<error_code> HttpExchange::send(const http_exchange::Request& request) {
  error_code ec;
  co_await http::async_write(stream_, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  for (;;) {
    parser_.emplace();
    // The limit is chosen by the caller once the status is known.
    parser_->body_limit(boost::none);
    co_await http::async_read_header(stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !http_exchange::interim(parser_->get().result_int())) co_return ec;
  }
}

unsigned HttpExchange::status() const { return parser_ ? parser_->get().result_int() : 0; }

asio::awaitable<HttpExchange::BodyEnd> HttpExchange::read_body(std::uint64_t limit) {
  // A declared length over the limit fails before any of the body is read; chunked and
  // close-delimited bodies are counted as they arrive.
  if (const auto length = parser_->content_length(); length && *length > limit) co_return BodyEnd::TooLarge;
  parser_->body_limit(limit);
  co_await http::async_read(stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, error_));
  if (error_ == http::error::body_limit) co_return BodyEnd::TooLarge;
  co_return error_ ? BodyEnd::Failed : BodyEnd::Complete;
}

std::string HttpExchange::take_body() { return std::move(parser_->get().body()); }

}  // namespace qvn
