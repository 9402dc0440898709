/*
 * Makes blocking HTTP requests by driving a coroutine to its end on the calling thread. get_text()
 * leaves the exchange to HttpFetcher and returns the body; download() opens the target file first,
 * runs stream_to() under the time limit and then flushes the file to disk. stream_to() checks the
 * URL, connects, reads the header and passes the body on in chunks, so the image is never in
 * memory as a whole. Its result is an error text, or nothing on success.
 */
#include "app/update_http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/unique_fd.hpp"
#include "conn/http_exchange.hpp"
#include "conn/http_get.hpp"
#include "conn/transport.hpp"
#include "url/url.hpp"

namespace qvn::app::update_http {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Awaited operations return their error code in a tuple instead of throwing, so stream_to() can
// turn it into text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Carries the coroutine's result out to run_here(); `out` must outlive the coroutine.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs one request on an io_context of its own, on this thread.
template <class T>
T run_here(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  // An exception from the operation is thrown again out of io.run() and so reaches the caller;
  // `out` would be empty in that case and must not be read.
  asio::co_spawn(io, store(std::move(op), out), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// write() may take only part of the data: if 40000 of 65536 bytes are taken, the next round offers
// the remaining 25536. An interrupted call is simply repeated.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

asio::awaitable<std::optional<std::string>> stream_to(std::string url_text, int fd, std::uint64_t max_bytes) {
  const auto parsed = Url::parse(url_text);
  if (!parsed) co_return std::optional<std::string>(std::string(parsed.error()));
  const Url& url = *parsed;
  const bool secure = url.scheme() == "https";
  if (!secure && url.scheme() != "http") co_return std::optional<std::string>("unsupported scheme: " + url.scheme());
  const auto host = url.host_value() ? transport::net_host(*url.host_value()) : std::nullopt;
  const auto port = url.port_or_default();
  if (!host || !port) co_return std::optional<std::string>("no host or port");
  TlsConfigPtr tls;
  if (secure) {
    auto config = transport::tls_config();
    if (!config) co_return std::optional<std::string>(config.error());
    tls = std::move(*config);
  }
  auto stream = co_await transport::open_stream(*host, *port, std::move(tls));
  if (!stream) co_return std::optional<std::string>(stream.error().message());
  http::request<http::empty_body> request(http::verb::get, http_exchange::target(url), 11);
  request.set(http::field::host, http_exchange::host_header(url));
  if (auto [ec, n] = co_await http::async_write(*stream, request, kTuple); ec) co_return std::optional<std::string>(ec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Without this call Beast's own default limit for responses would apply, which is far smaller
  // than an image may be. A longer body ends the read with an error.
  parser.body_limit(max_bytes);
  if (auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kTuple); ec) {
    co_return std::optional<std::string>(ec.message());
  }
  const unsigned status = parser.get().result_int();
  if (status >= 300 && status <= 399) co_return std::optional<std::string>("redirect refused: " + std::to_string(status));
  std::array<char, 65536> chunk;
  while (!parser.is_done()) {
    // The parser changes both fields while reading, so they are set anew for each chunk.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, kTuple);
    // Only says that the chunk is full while more body remains; treated as an error it would stop
    // any larger download.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::optional<std::string>(ec.message());
    // `size` now holds the unused room: with 5536 left, 60000 bytes were received.
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (!write_all(fd, chunk.data(), got)) co_return std::optional<std::string>(std::string(std::strerror(errno)));
  }
  co_return std::nullopt;
}

}  // namespace

Expected<std::string> get_text(const std::string& url, std::chrono::milliseconds limit) {
  auto fetcher = HttpFetcher::create(limit);
  if (!fetcher) return unexpected(fetcher.error());
  auto reply = run_here(fetcher->get(url));
  if (!reply) return unexpected(reply.error());
  return std::move(reply->body);
}

std::optional<std::string> download(const std::string& url, const std::filesystem::path& file,
                                    std::uint64_t max_bytes, std::chrono::milliseconds limit) {
  // O_EXCL makes an existing file an error, and the early return below leaves that file alone; the
  // removal further down only concerns a file made here.
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::string(std::strerror(errno));
  auto op = stream_to(url, out.get(), max_bytes);
  auto result = run_here(http_exchange::within(limit, std::move(op)));
  // Two levels: an empty outer result means the time ran out, an empty inner one means success.
  std::optional<std::string> error = result ? std::move(*result) : std::optional<std::string>("time limit reached");
  // Data that could not be flushed counts as a failed download, so success means that the bytes
  // are on the disk.
  if (!error && ::fsync(out.get()) != 0) error = std::string(std::strerror(errno));
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return error;
}

}  // namespace qvn::app::update_http
