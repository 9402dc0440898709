#include "ffi/update_http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "conn/http_exchange.hpp"
#include "conn/transport.hpp"
#include "url/url.hpp"

namespace qvn::ffi::update_http {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Sink = std::function<std::optional<Failure>(std::string_view)>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kWatchTick{100};

Failure transport_failure(std::string detail) { return {Failure::Kind::transport, std::move(detail)}; }

// One request on the calling coroutine's executor; `last_byte` is moved on by every byte that
// arrives, so that the watch can tell a stalled peer.
asio::awaitable<std::optional<Failure>> stream_body(std::string url_text, std::uint64_t max_bytes, Sink sink,
                                                    Clock::time_point& last_byte, Progress* progress) {
  const auto parsed = Url::parse(url_text);
  if (!parsed) co_return transport_failure(std::string(parsed.error()));
  const Url& url = *parsed;
  const bool secure = url.scheme() == "https";
  if (!secure && url.scheme() != "http") co_return transport_failure("unsupported scheme: " + url.scheme());
  const auto host = url.host_value() ? transport::net_host(*url.host_value()) : std::nullopt;
  const auto port = url.port_or_default();
  if (!host || !port) co_return transport_failure("no host or port");
  TlsConfigPtr tls;
  if (secure) {
    auto config = transport::tls_config();
    if (!config) co_return transport_failure(config.error());
    tls = std::move(*config);
  }
  auto stream = co_await transport::open_stream(*host, *port, std::move(tls));
  if (!stream) co_return transport_failure(stream.error().message());
  last_byte = Clock::now();
  http::request<http::empty_body> request(http::verb::get, http_exchange::target(url), 11);
  request.set(http::field::host, http_exchange::host_header(url));
  if (auto [ec, n] = co_await http::async_write(*stream, request, kTuple); ec) co_return transport_failure(ec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(max_bytes);
  if (auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kTuple); ec) {
    if (ec == http::error::body_limit) co_return Failure{Failure::Kind::tooLarge, {}};
    co_return transport_failure(ec.message());
  }
  last_byte = Clock::now();
  const unsigned status = parser.get().result_int();
  if (status >= 300 && status <= 399) co_return Failure{Failure::Kind::redirect, std::to_string(status)};
  std::array<char, 65536> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(*stream, buffer, parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) co_return Failure{Failure::Kind::tooLarge, {}};
    if (ec) co_return transport_failure(ec.message());
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) last_byte = Clock::now();
    if (progress != nullptr) {
      if (progress->cancelled) co_return Failure{Failure::Kind::cancelled, {}};
      progress->received += got;
    }
    if (auto failure = sink({chunk.data(), got})) co_return failure;
  }
  co_return std::nullopt;
}

// Ends with a failure once the request is cancelled or no byte came for `idle`.
asio::awaitable<Failure> watch(std::chrono::milliseconds idle, const Clock::time_point& last_byte,
                               const Progress* progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::min<std::chrono::milliseconds>(kWatchTick, idle));
    co_await timer.async_wait(asio::use_awaitable);
    if (progress != nullptr && progress->cancelled) co_return Failure{Failure::Kind::cancelled, {}};
    if (Clock::now() - last_byte >= idle) co_return Failure{Failure::Kind::stalled, {}};
  }
}

asio::awaitable<std::optional<Failure>> guarded(std::string url, const Limits& limits, Sink sink) {
  using namespace asio::experimental::awaitable_operators;
  Clock::time_point last_byte = Clock::now();
  Progress* progress = limits.progress.get();
  if (progress != nullptr && progress->cancelled) co_return Failure{Failure::Kind::cancelled, {}};
  auto first = co_await (stream_body(std::move(url), limits.max_bytes, std::move(sink), last_byte, progress) ||
                         watch(limits.idle, last_byte, progress));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::get<1>(std::move(first));
}

// Runs one request on an io_context of its own, on this thread.
std::optional<Failure> run_here(const std::string& url, const Limits& limits, Sink sink) {
  asio::io_context io;
  std::optional<Failure> out;
  asio::co_spawn(io, guarded(url, limits, std::move(sink)), [&out](const std::exception_ptr& e, std::optional<Failure> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out;
}

std::optional<Failure> write_piece(int fd, std::string_view bytes) {
  if (const int err = fs_io::write_all(fd, bytes)) return Failure{Failure::Kind::file, std::strerror(err)};
  return std::nullopt;
}

}  // namespace

Expected<std::string, Failure> get_text(const std::string& url, const Limits& limits) {
  std::string body;
  auto failure = run_here(url, limits, [&body](std::string_view piece) -> std::optional<Failure> {
    body += piece;
    return std::nullopt;
  });
  if (failure) return unexpected(std::move(*failure));
  return body;
}

std::optional<Failure> download(const std::string& url, const std::filesystem::path& file, const Limits& limits,
                                const std::function<void(std::string_view)>& observe) {
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Failure{Failure::Kind::file, std::strerror(errno)};
  auto failure = run_here(url, limits, [fd = out.get(), &observe](std::string_view piece) {
    if (observe) observe(piece);
    return write_piece(fd, piece);
  });
  if (!failure && ::fsync(out.get()) != 0) failure = Failure{Failure::Kind::file, std::strerror(errno)};
  if (failure) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return failure;
}

}  // namespace qvn::ffi::update_http
