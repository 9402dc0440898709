#pragma once
// The one way this program makes an HTTP request (the discovery fetcher, the task API client, the
// updater): one HTTP/1.1 request on a connection of its own to an http or https URL (any other
// scheme is refused), TLS with the system's trust for https, the response head, then the body
// through a length limit that is set once the status is known, whole or a piece at a time; all of
// it under an expiry, a limit on the whole exchange or on silence. The exchange owns its stream;
// dropping it closes the connection at once. No redirect is followed, nothing is pooled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/expected.hpp"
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

// When a request gives up: at a deadline fixed when it starts (a limit on the whole exchange, its
// connection set-up included), or at one that every byte received moves on (a limit on silence,
// also while connecting). A limit beyond the clock's range never expires. The request and the
// wait for its expiry run on one thread (or strand).
class Expiry {
 public:
  using Clock = std::chrono::steady_clock;

  static Expiry whole(std::chrono::nanoseconds limit) { return Expiry(limit, false); }
  static Expiry idle(std::chrono::nanoseconds limit) { return Expiry(limit, true); }

  // Bytes arrived: a limit on silence starts again.
  void bytes_arrived();
  // Completes once the deadline has passed: one timer that sleeps to the deadline, and again to
  // the deadline bytes have moved meanwhile (one wake-up per limit at the most, not per byte).
  boost::asio::awaitable<void> passed() const;

 private:
  Expiry(std::chrono::nanoseconds limit, bool idle);

  std::chrono::nanoseconds limit_;
  bool idle_;
  Clock::time_point deadline_;
};

// Runs `op` until it ends or `expiry` passes: its value, or nothing when the expiry came first.
// The abandoned op is cancelled and its frame, with any connection it owns, destroyed.
template <class T>
boost::asio::awaitable<std::optional<T>> within(Expiry& expiry, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operators need a result type that can be default-constructed; optional always can.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto first = co_await (wrapped(std::move(op)) || expiry.passed());
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The same with a limit on the whole exchange, starting now.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, boost::asio::awaitable<T> op) {
  Expiry expiry = Expiry::whole(limit);
  co_return co_await within(expiry, std::move(op));
}

// Why a request could not start: the URL's scheme is neither http nor https (`detail` holds the
// scheme), it has no host or no port, the TLS configuration could not be built (`detail` holds its
// text), or the connection or TLS handshake failed (`detail` holds the system's text).
struct OpenFailure {
  enum class Kind : std::uint8_t { scheme, host, port, tls, connect };
  Kind kind;
  std::string detail;

  // In the caller's words: `scheme` followed by the scheme, `host`, `port`, or else the detail.
  std::string text(std::string_view scheme, std::string_view host, std::string_view port) const;
};

}  // namespace http_exchange

// A request in flight on one connection.
class HttpExchange {
 public:
  enum class BodyEnd : std::uint8_t { Complete, TooLarge, Failed, Stopped };
  // Takes each piece of a body as it arrives; false stops the read.
  using Sink = std::function<bool(std::string_view)>;

  // Connects to the URL's host and port, with TLS for https: the given configuration, or the
  // process's (transport::tls_config) when none is given. `expiry`, when given, must outlive the
  // exchange: every byte the exchange receives moves it on.
  static boost::asio::awaitable<Expected<HttpExchange, http_exchange::OpenFailure>> open(
      const Url& url, TlsConfigPtr tls = nullptr, http_exchange::Expiry* expiry = nullptr);

  // Writes the request and reads the final response head (no body limit applies yet): interim
  // replies (1xx other than 101) that come before it are read and skipped.
  boost::asio::awaitable<boost::system::error_code> send(const http_exchange::Request& request);
  unsigned status() const;

  // Reads the whole body, at most `limit` bytes, for take_body; `error` holds the reader's error
  // on Failed. A declared length over the limit fails before any of the body is read; chunked and
  // close-delimited bodies are counted as they arrive.
  boost::asio::awaitable<BodyEnd> read_body(std::uint64_t limit);
  // The same, handing each piece to `sink` instead of keeping it; Stopped when the sink said so.
  boost::asio::awaitable<BodyEnd> read_body(std::uint64_t limit, const Sink& sink);
  boost::system::error_code error() const { return error_; }
  std::string take_body() { return std::move(body_); }

 private:
  HttpExchange(AsyncStream stream, http_exchange::Expiry* expiry);

  AsyncStream stream_;
  http_exchange::Expiry* expiry_;
  boost::beast::flat_buffer buffer_;
  // Made afresh for each response head read: a parser reads one message only (and cannot move).
  std::unique_ptr<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  boost::system::error_code error_;
  std::string body_;
};

}  // namespace qvn
