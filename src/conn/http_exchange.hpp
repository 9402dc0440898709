#pragma once
// One HTTP/1.1 request on a connection of its own, shared by the discovery fetcher and the task
// API client: the connection to a URL's host and port, the request target and Host header, the
// response head, then the body through a length limit that is set once the status is known. The
// exchange owns its stream; dropping it closes the connection at once. No redirect is followed,
// nothing is pooled.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "conn/transport.hpp"
#include "url/url.hpp"

namespace qvn {

namespace http_exchange {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The request target: the URL's path, then "?" and the query when it has one; never the fragment.
std::string target(const Url& url);

// The Host header: the host as the URL writes it (IPv6 in brackets), with ":" and the port only
// when the URL carries an explicit one (the parser drops a port equal to the scheme's default).
std::string host_header(const Url& url);

// Whether a status is that of an interim reply, which a final one follows: 1xx, except 101
// (Switching Protocols ends the exchange's HTTP part, so it counts as final).
bool interim(unsigned status);


// Runs `op` against a timer of `limit` started now: its value, or nothing when the timer fired
// first. The abandoned op is cancelled and its frame, with any connection it owns, destroyed.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operators need a result type that can be default-constructed; optional always can.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (wrapped(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace http_exchange

// A request in flight on one connection.
class HttpExchange {
 public:
  enum class BodyEnd : std::uint8_t { Complete, TooLarge, Failed };

  explicit HttpExchange(AsyncStream stream);

  // Writes the request and reads the final response head (no body limit applies yet): interim
  // replies (1xx other than 101) that come before it are read and skipped.
  boost::asio::awaitable<boost::system::error_code> send(const http_exchange::Request& request);
  unsigned status() const;

  // Reads the whole body, at most `limit` bytes; `error` holds the reader's error on Failed.
  boost::asio::awaitable<BodyEnd> read_body(std::uint64_t limit);
  boost::system::error_code error() const { return error_; }
  std::string take_body();

 private:
  AsyncStream stream_;
  boost::beast::flat_buffer buffer_;
  // Made afresh for each response head read: a parser reads one message only.
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  boost::system::error_code error_;
};

}  // namespace qvn
