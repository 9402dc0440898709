/*
 * Turns a WebSocket URL into an open WebSocket in stages: ws_target parses the URL, a Connector
 * supplies the byte stream, and open_websocket upgrades it. NetConnector takes its stream from
 * open_stream, which looks up a name, connects over TCP and, when given a TLS configuration, ties
 * the session to the peer's identity and runs the TLS handshake. That configuration is the state
 * shared between calls, kept by tls_config behind a mutex. The failures checked for here come back
 * as error values or empty optionals.
 */
#include "conn/transport.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "conn/name_lookup.hpp"
#include "url/url.hpp"

namespace qvn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

void AsyncStream::teardown(boost::beast::role_type role, error_code& ec) {
  std::visit(
      [&](auto& s) {
        using boost::beast::teardown;
        using boost::beast::websocket::teardown;
        // The using declarations bring in Beast's overloads for a plain socket and for a TLS
        // stream. Without them the name would find only this member function, which does not take
        // these arguments.
        teardown(role, s, ec);
      },
      stream_);
}

void teardown(boost::beast::role_type role, AsyncStream& stream, error_code& ec) { stream.teardown(role, ec); }

bool AsyncStream::readable_within(int ms) {
  // Bytes already decrypted no longer make the socket readable, so they are looked for first; poll
  // alone could wait the full time with data at hand.
  if (const auto* tls = std::get_if<Tls>(&stream_); tls && SSL_pending(const_cast<Tls*>(tls)->native_handle()) > 0)
    return true;
  pollfd p{tcp().native_handle(), POLLIN, 0};
  int n;
  // A signal only interrupts the wait, so poll is called again, with the full ms.
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  // Zero means the time ran out. A failed poll (-1) counts as readable, so the read that follows
  // meets the error itself.
  return n != 0;
}

Expected<std::shared_ptr<NetConnector>> NetConnector::create() { return std::make_shared<NetConnector>(); }

asio::awaitable<StreamResult> NetConnector::connect(const WsTarget& target) {
  TlsConfigPtr tls;
  if (target.tls) {
    // Fetched before connecting, so a configuration error costs no network traffic. For a ws
    // target tls stays null, which open_stream takes as plain TCP.
    auto config = transport::tls_config();
    if (!config) co_return unexpected(make_error_code(boost::system::errc::protocol_error));
    tls = std::move(*config);
  }
  co_return co_await transport::open_stream(target.host, target.port, std::move(tls));
}

namespace transport {
namespace {

std::string openssl_message() {
  // Takes the oldest queued error and clears the rest. OpenSSL keeps this queue per thread, so the
  // call must come from the thread where the failure happened.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

bool is_ldh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether a domain can be a TLS server name: dot-separated labels of letters, digits, '-' and
// '_', 1 to 63 bytes each and not beginning or ending with '-', at most 253 bytes in all (a final
// dot aside).
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The <= lets a remaining final dot produce one more, empty label: "a.." is cut to "a.", which
  // splits into "a" and "" and is refused. For "a.b" start goes 0, 2, 4 and the loop ends.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_ldh(c)) return false;
    start = end + 1;
  }
  return true;
}

// The name as a TLS server name and certificate subject: without a final dot.
std::string server_name(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return std::string(domain);
}

// Tries the name's addresses in order until one connects. The lookup is covered by whatever
// limit the caller puts around the exchange, and giving up never waits for it.
asio::awaitable<error_code> connect_any(tcp::socket& socket, const std::string& name, std::uint16_t port) {
  const auto addresses = co_await name_lookup::lookup(name);
  if (!addresses) co_return addresses.error();
  // Returned as it is when the lookup gives an empty list; otherwise each attempt overwrites it,
  // so the error of the last address is reported.
  error_code ec = asio::error::host_not_found;
  for (const auto& address : *addresses) {
    error_code ignored;
    // After a failed attempt the socket is still open for that address's family. Closing it lets
    // async_connect open a new one, which a list mixing IPv4 and IPv6 needs.
    socket.close(ignored);
    co_await socket.async_connect({address, port}, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  co_return ec;
}

// Binds the certificate check to the peer's name or address; SNI is sent for names only.
bool bind_peer_identity(SSL* ssl, const NetHost& host) {
  if (const auto* name = std::get_if<std::string>(&host)) {
    const std::string sni = server_name(*name);
    // A certificate name such as "w*.example.com" does not match; a "*" standing for a whole label
    // still can.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The two calls do different work: SNI tells the server which name is wanted, while
    // SSL_set1_host makes verification compare the certificate with it.
    return SSL_set_tlsext_host_name(ssl, sni.c_str()) == 1 && SSL_set1_host(ssl, sni.c_str()) == 1;
  }
  const std::string ip = std::get<asio::ip::address>(host).to_string();
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) == 1;
}

bool is_tchar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ws_url(std::string_view server_address) {
  if (server_address.size() > 3 && server_address.substr(0, 4) == "http")
    return "ws" + std::string(server_address.substr(4));
  return std::string(server_address);
}

namespace {

Expected<TlsConfigPtr> build_tls_config() {
  const auto fail = [] { return Expected<TlsConfigPtr>(unexpected("TLS 설정 실패: " + openssl_message())); };
  // openssl_message reads the oldest error first, so one left by earlier work on this thread would
  // be reported in place of the real cause.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return fail();
  // The asio context takes ownership of the handle from here on.
  ssl::context ctx(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
    return fail();
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return fail();
  // An OpenSSL client otherwise completes the handshake even when verification fails. With this,
  // an untrusted chain or a mismatch with the identity set by bind_peer_identity ends it.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  return std::make_shared<TlsConfig>(std::move(ctx));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Unset and set-but-empty stay distinct, so going from one to the other counts as a change in
  // tls_config.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Expected<TlsConfigPtr> tls_config() {
  // The trust store the configuration was built from, and the configuration.
  struct Built {
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    TlsConfigPtr config;
  };
  static std::mutex mutex;
  static Built built;
  // Held during the build too, so callers arriving together wait for one build and share it.
  std::lock_guard lock(mutex);
  auto cert_file = env_text("SSL_CERT_FILE");
  auto cert_dir = env_text("SSL_CERT_DIR");
  // Only the values of the variables are compared; new contents under the same paths leave the
  // kept configuration in use.
  if (built.config && built.cert_file == cert_file && built.cert_dir == cert_dir) return built.config;
  auto made = build_tls_config();
  if (!made) return made;
  // Reached only after a successful build, so a failure leaves the previous entry alone. Streams
  // opened with a replaced configuration keep it alive through their own pointer.
  built = Built{std::move(cert_file), std::move(cert_dir), *made};
  return made;
}

std::optional<NetHost> net_host(const UrlHost& host) {
  error_code ec;
  switch (host.kind) {
    case HostKind::Domain:
      return NetHost(host.text);
    case HostKind::IPv4:
    case HostKind::IPv6: {
      // The error_code overload turns address text that cannot be read into an empty result
      // instead of an exception.
      const auto address = asio::ip::make_address(std::string(host.address()), ec);
      if (ec) return std::nullopt;
      return NetHost(address);
    }
    case HostKind::Opaque:
    case HostKind::Empty:
      break;
  }
  return std::nullopt;
}

std::optional<WsTarget> ws_target(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  const Url& u = *parsed;
  if (u.scheme() != "ws" && u.scheme() != "wss") return std::nullopt;
  if (!u.host_value()) return std::nullopt;
  auto host = net_host(*u.host_value());
  if (!host) return std::nullopt;
  WsTarget target;
  target.url = std::string(url);
  target.host = std::move(*host);
  target.tls = u.scheme() == "wss";
  target.port = u.port_number().value_or(target.tls ? 443 : 80);
  target.resource = u.pathname() + u.search();
  target.host_header = u.host();
  return target;
}

asio::awaitable<StreamResult> open_stream(NetHost host, std::uint16_t port, TlsConfigPtr tls) {
  const auto executor = co_await asio::this_coro::executor;
  // Points into host, which the coroutine frame owns, so it stays valid across the awaits below.
  const auto* name = std::get_if<std::string>(&host);
  // A name that cannot be checked against a certificate fails before any traffic.
  if (tls && name != nullptr && !valid_dns_name(*name))
    co_return unexpected(make_error_code(boost::system::errc::invalid_argument));

  tcp::socket socket(executor);
  error_code ec;
  if (name != nullptr) {
    ec = co_await connect_any(socket, *name, port);
  } else {
    co_await socket.async_connect({std::get<asio::ip::address>(host), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return unexpected(ec);
  error_code ignored;
  // Small writes go out without waiting to be merged. A failure here is ignored, since the
  // connection works without the option.
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) co_return AsyncStream(std::move(socket));

  AsyncStream::Tls stream(std::move(socket), tls->context());
  // Must come before the handshake, because the certificate is checked during it.
  if (!bind_peer_identity(stream.native_handle(), host))
    co_return unexpected(make_error_code(boost::system::errc::invalid_argument));
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(ec);
  co_return AsyncStream(std::move(stream), std::move(tls));
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up, as in UTF-8 text, would be negative and fail the
    // test for control characters. CR and LF are below 0x20, so a value cannot begin another
    // header line.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The coroutine keeps references, not copies, so target, headers and connector must live until it
// has finished.
asio::awaitable<std::optional<WsStream>> open_websocket(const WsTarget& target, const std::vector<Header>& headers,
                                                        Connector& connector) {
  for (const auto& [name, value] : headers)
    if (!valid_header_name(name) || !valid_header_value(value)) co_return std::nullopt;

  auto stream = co_await connector.connect(target);
  if (!stream) co_return std::nullopt;
  WsStream ws(std::move(*stream));
  // The decorator is stored in the stream, which can outlive this call, so it captures its own
  // copy of the headers. As insert adds a field without replacing one of the same name, repeated
  // headers are all sent.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  error_code ec;
  co_await ws.async_handshake(target.host_header, target.resource, asio::redirect_error(asio::use_awaitable, ec));
  // Leaving here destroys ws and with it the socket, so a refused upgrade leaves no connection
  // open.
  if (ec) co_return std::nullopt;
  co_return std::optional<WsStream>(std::move(ws));
}

}  // namespace transport
}  // namespace qvn
