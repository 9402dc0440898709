/*
 * Runs one HTTP request over one stream: open checks the URL and connects, send writes the request
 * and reads response heads up to the final one, and read_body drains the body in pieces. The calls
 * need that order, as send makes the parser that read_body uses without a null check. Received
 * bytes push on an optional Expiry held by pointer, whose passed() a caller races against the
 * work.
 */
#include "conn/http_exchange.hpp"

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace qvn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace http_exchange {

std::string target(const Url& url) {
  // With path "/a" and query "b=1" this gives "/a?b=1"; a query that is present but empty still
  // leaves the "?".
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

namespace {

Expiry::Clock::time_point later(std::chrono::nanoseconds limit) {
  const auto now = Expiry::Clock::now();
  // Compares with the room left before the clock's maximum, as adding first could overflow:
  // nanoseconds::max() gives time_point::max() instead of a wrapped deadline in the past.
  if (limit >= Expiry::Clock::time_point::max() - now) return Expiry::Clock::time_point::max();
  return now + std::chrono::duration_cast<Expiry::Clock::duration>(limit);
}

}  // namespace

Expiry::Expiry(std::chrono::nanoseconds limit, bool idle) : limit_(limit), idle_(idle), deadline_(later(limit)) {}

void Expiry::bytes_arrived() {
  if (idle_) deadline_ = later(limit_);
}

asio::awaitable<void> Expiry::passed() const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Reads deadline_ afresh after each sleep. With an idle limit of 5 s and bytes at 3 s, the timer
  // wakes at 5 s, finds the deadline at 8 s and sleeps again; a deadline already passed completes
  // without a wait.
  while (Clock::now() < deadline_) {
    timer.expires_at(deadline_);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::string OpenFailure::text(std::string_view scheme, std::string_view host, std::string_view port) const {
  switch (kind) {
    case Kind::scheme:
      return std::string(scheme) + detail;
    case Kind::host:
      return std::string(host);
    case Kind::port:
      return std::string(port);
    case Kind::tls:
    case Kind::connect:
      break;
  }
  return detail;
}

}  // namespace http_exchange

namespace {

using http_exchange::OpenFailure;

// The most of a body read in one step.
constexpr std::size_t kPiece = 65536;

}  // namespace

asio::awaitable<Expected<HttpExchange, OpenFailure>> HttpExchange::open(const Url& url, TlsConfigPtr tls,
                                                                        http_exchange::Expiry* expiry) {
  using Kind = OpenFailure::Kind;
  const bool secure = url.scheme() == "https";
  if (!secure && url.scheme() != "http") co_return unexpected(OpenFailure{Kind::scheme, url.scheme()});
  const auto host = url.host_value() ? transport::net_host(*url.host_value()) : std::nullopt;
  if (!host) co_return unexpected(OpenFailure{Kind::host, {}});
  const auto port = url.port_or_default();
  if (!port) co_return unexpected(OpenFailure{Kind::port, {}});
  if (!secure) {
    tls = nullptr;
  } else if (!tls) {
    auto made = transport::tls_config();
    if (!made) co_return unexpected(OpenFailure{Kind::tls, std::move(made.error())});
    tls = std::move(*made);
  }
  auto stream = co_await transport::open_stream(*host, *port, std::move(tls));
  if (!stream) co_return unexpected(OpenFailure{Kind::connect, stream.error().message()});
  if (expiry != nullptr) expiry->bytes_arrived();  // the peer answered the connection (and the handshake)
  co_return HttpExchange(std::move(*stream), expiry);
}

HttpExchange::HttpExchange(AsyncStream stream, http_exchange::Expiry* expiry)
    : stream_(std::move(stream)), expiry_(expiry) {}

asio::awaitable<error_code> HttpExchange::send(const http_exchange::Request& request) {
  error_code ec;
  co_await http::async_write(stream_, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  for (;;) {
    parser_ = std::make_unique<http::response_parser<http::buffer_body>>();
    // The limit is chosen by the caller once the status is known.
    parser_->body_limit(boost::none);
    // buffer_ outlives each parser: bytes read past one head stay in it for the next head or the
    // body.
    co_await http::async_read_header(stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (expiry_ != nullptr) expiry_->bytes_arrived();
    // An interim reply has no body, so the next head follows directly: after 100 and then 200,
    // status() gives 200.
    if (!http_exchange::interim(parser_->get().result_int())) co_return ec;
  }
}

unsigned HttpExchange::status() const { return parser_ ? parser_->get().result_int() : 0; }

asio::awaitable<HttpExchange::BodyEnd> HttpExchange::read_body(std::uint64_t limit) {
  body_.clear();
  // Reserves only for a declared length within the limit, so an oversized one allocates nothing
  // before the other overload answers TooLarge.
  if (const auto length = parser_->content_length(); length && *length <= limit) body_.reserve(*length);
  const Sink keep = [this](std::string_view piece) {
    body_ += piece;
    return true;
  };
  // Awaited here instead of handing the awaitable back, because the reader refers to keep, which
  // lives in this frame.
  co_return co_await read_body(limit, keep);
}

asio::awaitable<HttpExchange::BodyEnd> HttpExchange::read_body(std::uint64_t limit, const Sink& sink) {
  if (const auto length = parser_->content_length(); length && *length > limit) co_return BodyEnd::TooLarge;
  parser_->body_limit(limit);
  std::array<char, kPiece> piece;
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    // Set again each round, since the parser moves both past what it has written.
    body.data = piece.data();
    body.size = piece.size();
    co_await http::async_read_some(stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, error_));
    if (error_ == http::error::need_buffer) error_ = {};  // the piece is full
    if (error_ == http::error::body_limit) co_return BodyEnd::TooLarge;
    if (error_) co_return BodyEnd::Failed;
    // The parser leaves the unused room in size: 65536 offered and 65000 left means 536 bytes
    // arrived.
    const std::size_t got = piece.size() - parser_->get().body().size;
    if (got == 0) continue;
    if (expiry_ != nullptr) expiry_->bytes_arrived();
    // The view points into piece, which the next round overwrites, so a sink must copy what it
    // keeps.
    if (!sink({piece.data(), got})) co_return BodyEnd::Stopped;
  }
  co_return BodyEnd::Complete;
}

}  // namespace qvn
