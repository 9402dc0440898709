#pragma once
// The byte streams of every network exchange: a TCP connection, with TLS on top when the target
// asks for it, plus the WebSocket URL and target of the bridge and the WebSocket opening
// handshake run over such a stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include "base/expected.hpp"

namespace qvn {

struct UrlHost;

// A network host: a domain name (as the URL parser gives it: lower case, ASCII form) or an IP
// address.
using NetHost = std::variant<std::string, boost::asio::ip::address>;

// A parsed WebSocket target (see transport::ws_target).
struct WsTarget {
  std::string url;  // the WebSocket URL exactly as given
  NetHost host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string resource = "/";  // path and query of the request line
  std::string host_header;     // the Host header: the host, with ":port" when the URL names one
};

// The one TLS client configuration of an owner (connector, fetcher, API client), shared by every
// stream it opens. Immutable once built.
class TlsConfig {
 public:
  explicit TlsConfig(boost::asio::ssl::context ctx) : ctx_(std::move(ctx)) {}
  boost::asio::ssl::context& context() { return ctx_; }

 private:
  boost::asio::ssl::context ctx_;
};
using TlsConfigPtr = std::shared_ptr<TlsConfig>;

// An exclusively owned, asynchronous byte stream: plain TCP or a TLS client session over TCP.
class AsyncStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;

  explicit AsyncStream(Tcp socket) : stream_(std::move(socket)) {}
  AsyncStream(Tls stream, TlsConfigPtr config) : stream_(std::move(stream)), config_(std::move(config)) {}

  executor_type get_executor() { return tcp().get_executor(); }
  Tcp& tcp() {
    return std::visit([](auto& s) -> Tcp& { return lowest(s); }, stream_);
  }
  // Closes the connection at once, without any goodbye; pending operations end with an error.
  void close() {
    boost::system::error_code ignored;
    tcp().close(ignored);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  // Blocking reads and writes, for a thread that has the stream to itself while no asynchronous
  // operation is pending on it (a large message received off the thread serving connections).
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return s.read_some(buffers, ec); }, stream_);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& s) { return s.write_some(buffers, ec); }, stream_);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return std::visit([&](auto& s) { return s.read_some(buffers); }, stream_);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return std::visit([&](auto& s) { return s.write_some(buffers); }, stream_);
  }
  // Whether a blocking read may make progress soon: decrypted bytes wait in the TLS session, or
  // the socket turns readable (or fails) within `ms`.
  bool readable_within(int ms);
  // Ends both directions at once without closing the descriptor: a blocking read or write on
  // another thread returns. Errors are ignored.
  void shutdown_both() {
    boost::system::error_code ignored;
    tcp().shutdown(Tcp::shutdown_both, ignored);
  }

  // The WebSocket closing handshake's last step (see the free functions below).
  template <class Handler>
  void async_teardown(boost::beast::role_type role, Handler&& handler) {
    std::visit(
        [&](auto& s) {
          using boost::beast::async_teardown;
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s, std::forward<Handler>(handler));
        },
        stream_);
  }
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);

 private:
  static Tcp& lowest(Tcp& s) { return s; }
  static Tcp& lowest(Tls& s) { return s.next_layer(); }

  std::variant<Tcp, Tls> stream_;
  TlsConfigPtr config_;  // keeps the TLS context alive as long as the session that uses it
};

// Found by the WebSocket stream through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, AsyncStream& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}
void teardown(boost::beast::role_type role, AsyncStream& stream, boost::system::error_code& ec);
inline void beast_close_socket(AsyncStream& stream) { stream.close(); }

using StreamResult = Expected<AsyncStream, boost::system::error_code>;
using WsStream = boost::beast::websocket::stream<AsyncStream>;
using Header = std::pair<std::string, std::string>;

// Opens byte streams to WebSocket targets. Shared between tasks; connect may run concurrently.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual boost::asio::awaitable<StreamResult> connect(const WsTarget& target) = 0;
};

// The system's connector: TCP, with the process's TLS configuration for wss targets, taken when
// the first wss connection is made (a connector for ws targets never loads certificates).
class NetConnector final : public Connector {
 public:
  // Never fails; kept fallible for callers that treat connector set-up as a step of their own.
  static Expected<std::shared_ptr<NetConnector>> create();
  // A TLS configuration that cannot be built fails the connection (errc::protocol_error).
  boost::asio::awaitable<StreamResult> connect(const WsTarget& target) override;
};

namespace transport {

// The bridge's WebSocket URL for a server address: a leading "http" becomes "ws" (so "https"
// gives "wss"); any other text comes back unchanged.
std::string ws_url(std::string_view server_address);

// The target of a ws or wss URL: its host as the URL parser gives it, its explicit port or the
// scheme's default (80, 443), and the path and query for the request line. Nothing for a URL that
// does not parse, another scheme, or no host.
std::optional<WsTarget> ws_target(std::string_view url);

// The process's TLS client configuration: TLS 1.2 and 1.3 only, the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured), no client certificate. Loading the trust store
// takes tens of milliseconds, so it is built on the first call and shared; it is built again
// only when SSL_CERT_FILE or SSL_CERT_DIR has changed since. Any thread. Error: "TLS 설정 실패: "
// and the library's message (nothing is kept then).
Expected<TlsConfigPtr> tls_config();

// A parsed URL host (domain, IPv4 or IPv6) as a host to connect to; nothing for other kinds.
std::optional<NetHost> net_host(const UrlHost& host);

// Opens a TCP connection to host:port (a name is looked up through name_lookup, and each of its
// addresses is tried in order until one connects) with no-delay set, then runs the TLS client
// handshake when a configuration is given. The peer's certificate is always checked against the
// name or address. No time limit of its own; cancelling it, during the lookup too, ends it at once.
boost::asio::awaitable<StreamResult> open_stream(NetHost host, std::uint16_t port, TlsConfigPtr tls);

// Header checks of the opening handshake: a name must be an HTTP token; a value may hold any byte
// except those below 0x20 other than TAB, and 0x7F.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The WebSocket opening handshake: validates the extra headers (before any connection is made),
// opens the stream with the connector and upgrades it. No subprotocol, no Origin. Gives nothing
// on any failure.
boost::asio::awaitable<std::optional<WsStream>> open_websocket(const WsTarget& target,
                                                               const std::vector<Header>& headers,
                                                               Connector& connector);

}  // namespace transport
}  // namespace qvn
