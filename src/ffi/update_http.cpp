/*
 * Fetches one URL with a GET, into a string or into a new file, and blocks the caller until it
 * ends. run_here gives each request its own io_context; guarded adds the idle limit and, when
 * there is a Progress, races the request against a cancellation poll; stream_body sends the
 * request and feeds the body to a sink piece by piece. A sink stops the transfer by returning a
 * Failure, which travels back unchanged. Progress is shared with other threads: they set
 * `cancelled`, and the request adds to `received`.
 */
#include "ffi/update_http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "conn/http_exchange.hpp"
#include "url/url.hpp"

namespace qvn::ffi::update_http {

namespace {

namespace asio = boost::asio;
using Sink = std::function<std::optional<Failure>(std::string_view)>;
using http_exchange::Expiry;

// Another thread sets the cancellation flag; the request looks at it this often while the peer
// sends nothing (and at every piece of the body).
constexpr std::chrono::milliseconds kCancelLook{100};

Failure transport_failure(std::string detail) { return {Failure::Kind::transport, std::move(detail)}; }

// One request on the calling coroutine's executor; every byte that arrives moves `expiry` on.
asio::awaitable<std::optional<Failure>> stream_body(std::string url_text, std::uint64_t max_bytes, Sink sink,
                                                    Expiry& expiry, Progress* progress) {
  const auto parsed = Url::parse(url_text);
  if (!parsed) co_return transport_failure(std::string(parsed.error()));
  const Url& url = *parsed;
  auto opened = co_await HttpExchange::open(url, nullptr, &expiry);
  if (!opened)
    co_return transport_failure(opened.error().text("unsupported scheme: ", "no host or port", "no host or port"));
  HttpExchange& exchange = *opened;
  http_exchange::Request request(boost::beast::http::verb::get, http_exchange::target(url), 11);
  request.set(boost::beast::http::field::host, http_exchange::host_header(url));
  if (const auto ec = co_await exchange.send(request)) co_return transport_failure(ec.message());
  const unsigned status = exchange.status();
  // Redirects are not followed: a 302 ends the request with the text "302" without reading the
  // body.
  if (status >= 300 && status <= 399) co_return Failure{Failure::Kind::redirect, std::to_string(status)};

  std::optional<Failure> stopped;
  const HttpExchange::Sink take = [&](std::string_view piece) {
    if (progress != nullptr) {
      // Checked before the piece is counted or handed on, so nothing reaches the sink once
      // cancellation is seen.
      if (progress->cancelled) {
        stopped = Failure{Failure::Kind::cancelled, {}};
        return false;
      }
      progress->received += piece.size();
    }
    // Keeps the sink's reason outside the lambda, because the returned bool tells read_body only
    // whether to go on.
    stopped = sink(piece);
    return !stopped;
  };
  switch (co_await exchange.read_body(max_bytes, take)) {
    case HttpExchange::BodyEnd::Complete:
      co_return std::nullopt;
    case HttpExchange::BodyEnd::TooLarge:
      co_return Failure{Failure::Kind::tooLarge, {}};
    case HttpExchange::BodyEnd::Failed:
      co_return transport_failure(exchange.error().message());
    case HttpExchange::BodyEnd::Stopped:
      break;
  }
  co_return stopped;
}

// Ends once another thread has cancelled the request.
asio::awaitable<Failure> cancellation(const Progress& progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!progress.cancelled) {
    timer.expires_after(kCancelLook);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Failure{Failure::Kind::cancelled, {}};
}

asio::awaitable<std::optional<Failure>> guarded(std::string url, const Limits& limits, Sink sink) {
  using namespace asio::experimental::awaitable_operators;
  Progress* progress = limits.progress.get();
  // A request cancelled beforehand opens no connection.
  if (progress != nullptr && progress->cancelled) co_return Failure{Failure::Kind::cancelled, {}};
  Expiry expiry = Expiry::idle(limits.idle);
  auto request =
      http_exchange::within(expiry, stream_body(std::move(url), limits.max_bytes, std::move(sink), expiry, progress));
  // The outer optional is empty when the idle limit ran out, the inner one when the request
  // succeeded, so a stall and a success stay distinct.
  std::optional<std::optional<Failure>> done;
  if (progress == nullptr) {
    done = co_await std::move(request);
  } else {
    auto first = co_await (std::move(request) || cancellation(*progress));
    // Index 1 means the cancellation poll finished first; the operator has then cancelled the
    // request.
    if (first.index() == 1) co_return std::get<1>(std::move(first));
    done = std::get<0>(std::move(first));
  }
  if (!done) co_return Failure{Failure::Kind::stalled, {}};
  co_return std::move(*done);
}

// Runs one request on an io_context of its own, on this thread.
std::optional<Failure> run_here(const std::string& url, const Limits& limits, Sink sink) {
  asio::io_context io;
  std::optional<Failure> out;
  std::exception_ptr error;
  fault::spawn_then(io, guarded(url, limits, std::move(sink)), [&](std::exception_ptr e, std::optional<Failure> r) {
    error = std::move(e);
    out = std::move(r);
  });
  // Returns once no work is left, so the completion has filled `out` or `error`, and the locals
  // and arguments held by reference outlive their use.
  io.run();
  if (error) std::rethrow_exception(error);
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
  // O_EXCL and O_NOFOLLOW refuse an existing file or link. This failure returns at once, so the
  // removal below concerns only a file created here.
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Failure{Failure::Kind::file, std::strerror(errno)};
  auto failure = run_here(url, limits, [fd = out.get(), &observe](std::string_view piece) {
    // Sees each piece before it is written, so after a write error the observer may have seen more
    // than the file received.
    if (observe) observe(piece);
    return write_piece(fd, piece);
  });
  // Only a completed transfer is synced, and a failed sync counts as a failed download.
  if (!failure && ::fsync(out.get()) != 0) failure = Failure{Failure::Kind::file, std::strerror(errno)};
  if (failure) {
    // The removal's own error is discarded, so the caller gets the failure that led to it.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return failure;
}

}  // namespace qvn::ffi::update_http
