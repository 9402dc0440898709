/*
 * Exercises the path from a server address to an open WebSocket: address to WebSocket URL, URL to
 * WsTarget, target to a TCP or TLS stream, and the handshake over that stream. The URL and header
 * checks need no network; the others mostly talk to small Node scripts on the loopback interface,
 * which print their port first and then what they saw. Coroutines are driven by run_async on an
 * io_context local to the test, and failures come back as values to compare. The TLS tests pick
 * the trusted authority through SSL_CERT_FILE, which must be set before tls_config is called.
 */
#include "conn/transport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/timeout.hpp"
#include "support/child_process.hpp"
#include "support/lateness.hpp"
#include "support/name_service.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// Echoes every byte back.
constexpr const char* kEchoPeer = R"(
const net = require('net');
const s = net.createServer(c => c.on('data', d => c.write(d)));
s.listen(0, '127.0.0.1', () => console.log(s.address().port));
)";

// Accepts connections and never answers.
constexpr const char* kSilentPeer = R"(
const net = require('net');
const s = net.createServer(c => console.log('accepted'));
s.listen(0, '127.0.0.1', () => console.log(s.address().port));
)";

// TLS echo server; prints the server name the client sent ("-" for none). Optional protocol
// version range as the third and fourth arguments.
constexpr const char* kTlsPeer = R"(
const tls = require('tls'), fs = require('fs');
const [cert, key, min, max] = process.argv.slice(1);
const opts = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
if (min) Object.assign(opts, { minVersion: min, maxVersion: max, ciphers: 'DEFAULT@SECLEVEL=0' });
const s = tls.createServer(opts, c => { console.log('sni ' + (c.servername || '-')); c.on('data', d => c.write(d)); });
s.on('tlsClientError', () => console.log('tls error'));
s.listen(0, '127.0.0.1', () => console.log(s.address().port));
)";

// A WebSocket server that prints each upgrade request it accepts; with "refuse" it answers every
// upgrade with 401 instead.
constexpr const char* kWsPeer = R"(
const http = require('http'), { WebSocketServer } = require('ws');
const srv = http.createServer();
if (process.argv[1] === 'refuse') {
  srv.on('upgrade', (req, sock) => sock.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n'));
} else {
  const wss = new WebSocketServer({ server: srv });
  wss.on('connection', (ws, req) => console.log(JSON.stringify({ url: req.url, raw: req.rawHeaders })));
}
srv.listen(0, '127.0.0.1', () => console.log(srv.address().port));
)";

// The resource must form a valid URL together with the address, as value() throws when ws_target
// refuses it.
WsTarget local_target(std::uint16_t port, const std::string& resource = "/") {
  return transport::ws_target("ws://127.0.0.1:" + std::to_string(port) + resource).value();
}

// Holds the address alternative of NetHost, so tests using it take the address path; the same
// machine as the string "localhost" takes the name path.
const NetHost kLoopback = asio::ip::make_address("127.0.0.1");

// Opens a stream, sends a line and reads the echo; gives the echo or the error's message.
asio::awaitable<std::string> echo_over(NetHost host, std::uint16_t port, TlsConfigPtr tls) {
  // Only a failure to open becomes an "error: " text. The write and read below use plain
  // use_awaitable, so a failure there is thrown instead.
  auto stream = co_await transport::open_stream(std::move(host), port, std::move(tls));
  if (!stream) co_return "error: " + stream.error().message();
  // The size is the length of "ping": async_read completes once the whole buffer is full, even if
  // the echo arrives in pieces. A larger buffer would wait for bytes that never come.
  std::string reply(4, '\0');
  co_await asio::async_write(*stream, asio::buffer(std::string_view("ping")), asio::use_awaitable);
  co_await asio::async_read(*stream, asio::buffer(reply), asio::use_awaitable);
  co_return reply;
}

// A connector that counts its calls before handing them to the real one.
class CountingConnector : public Connector {
 public:
  explicit CountingConnector(std::shared_ptr<Connector> inner) : inner_(std::move(inner)) {}
  asio::awaitable<StreamResult> connect(const WsTarget& target) override {
    // Counted before the inner connector runs, so an attempt that fails still counts.
    ++calls;
    co_return co_await inner_->connect(target);
  }
  int calls = 0;

 private:
  std::shared_ptr<Connector> inner_;
};

// Turns a creation error into an exception, which ends the calling test with the connector's own
// message instead of dereferencing an empty result.
std::shared_ptr<NetConnector> net_connector() {
  auto c = NetConnector::create();
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

TEST(TransportWsUrl, ReplacesOnlyALeadingHttp) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://bridge.example", "wss://bridge.example"},
      {"http://10.0.0.5:8080", "ws://10.0.0.5:8080"},
      {"https://h/prefix/?q#f", "wss://h/prefix/?q#f"},  // nothing added or removed
      {"ftp://h", "ftp://h"},
      {"HTTPS://h", "HTTPS://h"},  // case-sensitive
      {"", ""},
      {"htt", "htt"},
      {"http", "ws"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(transport::ws_url(in), out) << in;
}

TEST(TransportHeaders, NamesAreTokensAndValuesHaveNoControlBytesButTab) {
  EXPECT_TRUE(transport::valid_header_name("Authorization"));
  EXPECT_TRUE(transport::valid_header_name("x-a!#$%&'*+.^_`|~9"));
  using namespace std::string_literals;
  // The s suffix keeps the full length, so "a\0b"s is three bytes with the NUL inside; a plain
  // literal would end at the NUL and test "a" instead.
  for (std::string bad : {""s, "a b"s, "a:b"s, "a\r\nb"s, "\xC3\xA9"s, "a\0b"s})
    EXPECT_FALSE(transport::valid_header_name(bad)) << bad;

  // Bytes from 0x80 up pass in values though they fail in names, and they need not form valid
  // UTF-8: \x80\xFF does not.
  for (std::string good : {""s, "Bearer k"s, "a\tb"s, "caf\xC3\xA9"s, "\x80\xFF"s})
    EXPECT_TRUE(transport::valid_header_value(good)) << good;
  for (std::string bad : {"a\nb"s, "a\rb"s, "a\x7F"s, "\x1F"s, "a\0b"s})
    EXPECT_FALSE(transport::valid_header_value(bad)) << bad;
}

TEST(TransportWsTarget, TakesHostPortAndSchemeFromTheParsedUrl) {
  struct Case {
    std::string address;  // a server address, turned into the WebSocket URL first
    std::string host;     // domain, or address text
    bool is_address;
    std::uint16_t port;
    bool tls;
    std::string resource;
    std::string host_header;
  };
  // The rows also show what parsing changes. Brackets around an IPv6 address go from the host but
  // stay in the Host header, a domain is lower-cased or turned into its ASCII form, a space in the
  // path becomes %20, and the fragment and user info reach neither resource nor header.
  const Case cases[] = {
      {"https://bridge.example", "bridge.example", false, 443, true, "/", "bridge.example"},
      {"http://10.0.0.5:8080", "10.0.0.5", true, 8080, false, "/", "10.0.0.5:8080"},
      {"wss://h:443", "h", false, 443, true, "/", "h"},  // the default port is dropped by the parser
      {"ws://h", "h", false, 80, false, "/", "h"},
      {"https://[::1]:9000", "::1", true, 9000, true, "/", "[::1]:9000"},
      {"WS://Example.COM/a b?q=1#frag", "example.com", false, 80, false, "/a%20b?q=1", "example.com"},
      {"wss://user:pw@b\u00FCcher.example:8443/p", "xn--bcher-kva.example", false, 8443, true, "/p",
       "xn--bcher-kva.example:8443"},
  };
  for (const auto& c : cases) {
    const std::string url = transport::ws_url(c.address);
    const auto t = transport::ws_target(url);
    ASSERT_TRUE(t) << c.address;
    EXPECT_EQ(t->url, url);
    // std::get throws if the variant holds the other alternative, so each branch also checks
    // whether the host was classed as an address or a name.
    if (c.is_address)
      EXPECT_EQ(std::get<asio::ip::address>(t->host).to_string(), c.host) << c.address;
    else
      EXPECT_EQ(std::get<std::string>(t->host), c.host) << c.address;
    EXPECT_EQ(t->port, c.port) << c.address;
    EXPECT_EQ(t->tls, c.tls) << c.address;
    EXPECT_EQ(t->resource, c.resource) << c.address;
    EXPECT_EQ(t->host_header, c.host_header) << c.address;
  }
  for (const char* refused : {"ftp://h", "", "HTTPS://h", "https://", "http://exa mple", "mailto:a@b"})
    EXPECT_FALSE(transport::ws_target(transport::ws_url(refused))) << refused;
}

TEST(TransportOpenStream, PlainTcpToAnAddressAndToAName) {
  test::NodePeer peer(kEchoPeer);
  asio::io_context io;
  EXPECT_EQ(test::run_async(io, echo_over(kLoopback, peer.port(), nullptr)), "ping");
  // "localhost" may resolve to ::1 first, where nobody listens: the next address is tried.
  EXPECT_EQ(test::run_async(io, echo_over(std::string("localhost"), peer.port(), nullptr)), "ping");
}

TEST(TransportOpenStream, RefusedConnectionIsAnIoError) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
    // leaving a port number on which nothing listens.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  asio::io_context io;
  EXPECT_EQ(test::run_async(io, echo_over(kLoopback, closed_port, nullptr)),
            "error: " + make_error_code(asio::error::connection_refused).message());
}

// Two separate authorities: the servers' certificates come from ca_, and other_ca_ serves as the
// trust that does not cover them.
class TransportTls : public ::testing::Test {
 protected:
  test::TestCa ca_;
  test::TestCa other_ca_;
};

TEST_F(TransportTls, PeerNameOrAddressIsAlwaysChecked) {
  struct Case {
    const char* what;
    std::vector<std::string> alt_names;
    NetHost host;
    bool trusted;
    std::string expect;  // echo or the start of an error
  };
  const Case cases[] = {
      {"name matches", {"DNS:localhost"}, std::string("localhost"), true, "ping"},
      {"address matches", {"IP:127.0.0.1"}, kLoopback, true, "ping"},
      {"other name", {"DNS:other.test"}, std::string("localhost"), true, "error"},
      {"address only named", {"DNS:localhost"}, kLoopback, true, "error"},
      {"name only addressed", {"IP:127.0.0.1"}, std::string("localhost"), true, "error"},
      {"untrusted authority", {"DNS:localhost"}, std::string("localhost"), false, "error"},
  };
  for (const auto& c : cases) {
    const auto leaf = ca_.issue(c.alt_names);
    test::NodePeer peer(kTlsPeer, {leaf.cert.string(), leaf.key.string()});
    // Set before tls_config, which chooses the trust store from it, and scoped to one iteration so
    // that the next row starts with its own setting.
    test::ScopedEnv trust("SSL_CERT_FILE", (c.trusted ? ca_ : other_ca_).cert().string());
    auto tls = transport::tls_config();
    ASSERT_TRUE(tls) << tls.error();
    asio::io_context io;
    const auto got = test::run_async(io, echo_over(c.host, peer.port(), *tls));
    // Only as many characters as expected are compared, so "error" matches a failure whatever its
    // message says, while the full text is still printed on a mismatch.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.what << ": " << got;
  }
}

// The trust store takes tens of milliseconds to load: it is loaded once per process, and again
// only when the trust settings change.
TEST_F(TransportTls, TheConfigurationIsBuiltOnceAndAgainOnlyForOtherTrust) {
  test::ScopedEnv trust("SSL_CERT_FILE", ca_.cert().string());
  const auto first = transport::tls_config();
  const auto again = transport::tls_config();
  ASSERT_TRUE(first && again);
  // Equal pointers mean the same configuration object was handed out, not merely an equal one.
  EXPECT_EQ(first->get(), again->get());
  test::ScopedEnv other("SSL_CERT_FILE", other_ca_.cert().string());
  const auto changed = transport::tls_config();
  ASSERT_TRUE(changed);
  // The first configuration is still held here, so the new one cannot have reused its address and
  // the pointers can be compared.
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ(transport::tls_config()->get(), changed->get());
}

TEST_F(TransportTls, ServerNameIsSentForNamesOnly) {
  // The certificate covers both the name and the address, so both connections succeed and differ
  // only in the server name the peer reports.
  const auto leaf = ca_.issue({"DNS:localhost", "IP:127.0.0.1"});
  test::NodePeer peer(kTlsPeer, {leaf.cert.string(), leaf.key.string()});
  test::ScopedEnv trust("SSL_CERT_FILE", ca_.cert().string());
  auto tls = transport::tls_config();
  ASSERT_TRUE(tls);
  asio::io_context io;
  EXPECT_EQ(test::run_async(io, echo_over(std::string("localhost"), peer.port(), *tls)), "ping");
  // Read before the next connection is made, so each "sni" line is matched to the connection that
  // caused it.
  EXPECT_EQ(peer.read_line(), "sni localhost");
  EXPECT_EQ(test::run_async(io, echo_over(kLoopback, peer.port(), *tls)), "ping");
  EXPECT_EQ(peer.read_line(), "sni -");
}

TEST_F(TransportTls, OldProtocolAndUnusableNamesFail) {
  const auto leaf = ca_.issue({"DNS:localhost"});
  test::ScopedEnv trust("SSL_CERT_FILE", ca_.cert().string());
  auto tls = transport::tls_config();
  ASSERT_TRUE(tls);
  asio::io_context io;
  {
    // With TLSv1.1 as both minimum and maximum the server has nothing newer to agree on, so the
    // connection succeeds only if the client accepts the old version.
    test::NodePeer tls11(kTlsPeer, {leaf.cert.string(), leaf.key.string(), "TLSv1.1", "TLSv1.1"});
    EXPECT_EQ(test::run_async(io, echo_over(std::string("localhost"), tls11.port(), *tls)).substr(0, 5), "error");
    EXPECT_EQ(tls11.read_line(), "tls error");  // the handshake was attempted and refused
  }
  // Not a DNS name: refused before any connection, so the port does not matter.
  EXPECT_EQ(test::run_async(io, echo_over(std::string("bad name!"), 9, *tls)),
            "error: " + make_error_code(boost::system::errc::invalid_argument).message());
}

TEST(TransportWebSocket, HandshakeSendsExtraHeadersInOrderAndNoSubprotocol) {
  test::NodePeer peer(kWsPeer);
  auto connector = net_connector();
  asio::io_context io;
  // X-Multi appears twice on purpose: the two values must arrive as separate headers in this
  // order, neither merged nor replaced. The tab checks that the one permitted control byte
  // survives the trip.
  const std::vector<Header> headers{{"Authorization", "Bearer k"}, {"X-Multi", "1"}, {"X-Multi", "a\tb"}};
  auto ws = test::run_async(io, transport::open_websocket(local_target(peer.port(), "/bridge?x=1"), headers,
                                                          *connector));
  ASSERT_TRUE(ws.has_value());
  const auto seen = nlohmann::json::parse(peer.read_line().value());
  EXPECT_EQ(seen["url"], "/bridge?x=1");
  std::vector<std::pair<std::string, std::string>> raw;
  // Node's rawHeaders is a flat list of alternating names and values, so six entries make three
  // pairs. Unlike its parsed header object, it keeps duplicates, order and spelling.
  for (std::size_t i = 0; i + 1 < seen["raw"].size(); i += 2) raw.emplace_back(seen["raw"][i], seen["raw"][i + 1]);
  // Names are compared with case, because the raw list keeps the spelling sent; the subprotocol
  // header is therefore looked up in two spellings below.
  const auto count = [&](const std::string& name) {
    return std::count_if(raw.begin(), raw.end(), [&](const auto& h) { return h.first == name; });
  };
  EXPECT_EQ(count("Sec-WebSocket-Protocol") + count("Origin") + count("sec-websocket-protocol"), 0);
  // The caller's headers are expected after the handshake's own, so they are the last three pairs.
  const std::vector<std::pair<std::string, std::string>> extra(raw.end() - 3, raw.end());
  EXPECT_EQ(extra, (std::vector<std::pair<std::string, std::string>>{
                       {"Authorization", "Bearer k"}, {"X-Multi", "1"}, {"X-Multi", "a\tb"}}));
  EXPECT_EQ(count("Host"), 1);
}

TEST(TransportWebSocket, BadHeadersFailBeforeAnyConnection) {
  test::NodePeer peer(kWsPeer);
  CountingConnector connector(net_connector());
  asio::io_context io;
  // A CR LF inside a value would begin a new header line in the request. The second row puts a
  // valid header first, so checking only the first entry would not be enough.
  const std::vector<std::vector<Header>> bad{
      {{"Authorization", "Bearer k\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer k"}, {"X-Del", "a\x7F"}},
      {{"Bad Name", "v"}},
  };
  for (const auto& headers : bad)
    EXPECT_FALSE(test::run_async(io, transport::open_websocket(local_target(peer.port()), headers, connector)));
  EXPECT_EQ(connector.calls, 0);
}

TEST(TransportWebSocket, RefusedUpgradeAndRefusedConnectionBothGiveNothing) {
  // This peer accepts the TCP connection and answers the upgrade with 401, so the failure comes
  // from the handshake; the closed port further down fails while connecting.
  test::NodePeer refusing(kWsPeer, {"refuse"});
  auto connector = net_connector();
  asio::io_context io;
  EXPECT_FALSE(test::run_async(io, transport::open_websocket(local_target(refusing.port()), {}, *connector)));
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  EXPECT_FALSE(test::run_async(io, transport::open_websocket(local_target(closed_port), {}, *connector)));
}

TEST(TransportWebSocket, AHandshakeThatHangsCanBeAbandonedByATimeLimit) {
  test::NodePeer silent(kSilentPeer);
  auto connector = net_connector();
  asio::io_context io;
  using namespace asio::experimental::awaitable_operators;
  const auto limited = [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
    // The operator finishes with whichever side completes first and cancels the other. A handshake
    // that failed early would return an empty result and give index 0, so index 1 means it was
    // still waiting after 100 ms.
    auto r = co_await (transport::open_websocket(local_target(silent.port()), {}, *connector) ||
                       limit.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(test::run_async(io, limited()));
  // Shows that the TCP connection was made, so the time was spent waiting for the upgrade response
  // and not on connecting.
  EXPECT_EQ(silent.read_line(), "accepted");
}

TEST(TransportWebSocket, AHandshakeStuckInTheNameLookupEndsAtItsTimeLimit) {
  test::NameService names;
  // Set up before the lookup starts. Since the name gets no answer, the target's port is not
  // reached.
  names.stall("stalled.test");
  auto connector = net_connector();
  const auto target = transport::ws_target("ws://stalled.test:1");
  ASSERT_TRUE(target);
  asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  const auto opened = [&]() -> asio::awaitable<bool> {
    co_return (co_await transport::open_websocket(*target, {}, *connector)).has_value();
  };
  const auto r = test::run_async(io, timeout::race(300, opened()));
  const auto took = std::chrono::steady_clock::now() - started;
  // Accepts either an empty race result or an attempt that ended without a socket; only an opened
  // WebSocket fails here.
  EXPECT_FALSE(r && *r);
  // The lower bound rules out a lookup that simply failed at once, which would also leave nothing
  // opened but would not test the time limit.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + test::kLoadLateness);  // not held by the stalled lookup
}

}  // namespace
}  // namespace qvn
