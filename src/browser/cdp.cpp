#include "browser/cdp.hpp"

#include <cmath>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/fault.hpp"
#include "base/json.hpp"
#include "base/timeout.hpp"
#include "base/utf.hpp"
#include "browser/js_value.hpp"
#include "core/js/js_json.hpp"
#include "core/js/node_error.hpp"

namespace qvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Value = nlohmann::json;

namespace {

constexpr const char* kLost = "브라우저 연결이 끊어졌습니다";
constexpr const char* kClosedHere = "브라우저 연결을 닫았습니다";
constexpr const char* kNotOpen = "브라우저 연결이 닫혀 있습니다";
constexpr std::string_view kEndpointPrefix = "ws://127.0.0.1:";

// One outgoing WebSocket message: a text frame, or the Close that ends the writer.
struct Outgoing {
  std::optional<std::string> text;  // nothing: Close
};

// The id of a reply: a whole number from 0 to below 2^64; nothing for anything else.
std::optional<std::uint64_t> reply_id(const Value& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) return std::nullopt;  // negative
  const double d = id.get<double>();
  if (!(d >= 0) || d >= 18446744073709551616.0 || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

CdpOutcome reply_outcome(const Value& message) {
  const auto error = message.find("error");
  if (error != message.end() && js_value::js_truthy(&*error)) {
    if (error->is_object()) {
      const auto text = error->find("message");
      if (text != error->end() && !text->is_null()) return unexpected(js_value::js_string(*text));
    }
    return unexpected(std::string("CDP 오류"));
  }
  const auto result = message.find("result");
  if (result != message.end() && !result->is_null()) return *result;
  return Value::object();
}

void deliver_event(cdp::Shared& shared, Channel<CdpEvent>& events, const Value& message) {
  CdpEvent event;
  event.method = message["method"].get<std::string>();
  const auto params = message.find("params");
  event.params = params == message.end() || params->is_null() ? Value::object() : *params;
  const auto session = message.find("sessionId");
  if (session != message.end() && session->is_string()) event.session_id = session->get<std::string>();

  std::vector<OneShot<CdpWaitOutcome>::Sender> served;
  {
    std::lock_guard lock(shared.mutex);
    for (auto it = shared.waiters.begin(); it != shared.waiters.end();) {
      if (it->method == event.method && it->accepts(event.params, event.session_id)) {
        served.push_back(std::move(it->sender));
        it = shared.waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& sender : served) sender.send(event.params);
  events.send(std::move(event));
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------------

namespace cdp {

std::optional<std::uint16_t> endpoint_port(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix)) return std::nullopt;
  const std::string_view rest = endpoint.substr(kEndpointPrefix.size());
  std::uint32_t port = 0;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    port = port * 10 + static_cast<std::uint32_t>(rest[i] - '0');
    if (port > 65535) return std::nullopt;  // also stops any wrap-around on long digit runs
  }
  if (i == 0 || i == rest.size() || rest[i] != '/') return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string frame_text(std::uint64_t id, std::string_view method, const Value& params,
                       const std::optional<std::string>& session_id) {
  Value frame = {{"id", id}, {"method", std::string(method)}, {"params", params}};
  if (session_id && !session_id->empty()) frame["sessionId"] = *session_id;
  return json::dump_compact(frame);
}

Expected<Value> parse_lenient(std::string_view text) {
  // The shared reader, so numbers past the double range read as JavaScript reads them.
  if (auto first = json::parse(text)) return std::move(*first);
  const std::string repaired = js_json::replace_lone_surrogates(text);
  if (auto second = json::parse(repaired)) return std::move(*second);
  try {
    return Value::parse(repaired);  // fails again, for the reader's own words
  } catch (const Value::parse_error& e) {
    return unexpected(std::string(e.what()));
  }
}

void dispatch(Shared& shared, Channel<CdpEvent>& events, std::string_view text) {
  const auto parsed = parse_lenient(text);
  if (!parsed || !parsed->is_object()) return;
  const Value& message = *parsed;
  const auto id = message.find("id");
  if (id != message.end() && id->is_number()) {
    const auto number = reply_id(*id);
    if (!number) return;
    std::optional<OneShot<CdpOutcome>::Sender> sender;
    {
      std::lock_guard lock(shared.mutex);
      const auto it = shared.pending.find(*number);
      if (it == shared.pending.end()) return;
      sender.emplace(std::move(it->second));
      shared.pending.erase(it);
    }
    sender->send(reply_outcome(message));
    return;
  }
  const auto method = message.find("method");
  if (method != message.end() && method->is_string()) deliver_event(shared, events, message);
}

void fail_all(Shared& shared, const std::string& text) {
  std::unordered_map<std::uint64_t, OneShot<CdpOutcome>::Sender> pending;
  std::list<Shared::Waiter> waiters;
  {
    std::lock_guard lock(shared.mutex);
    shared.closed = true;
    pending.swap(shared.pending);
    waiters.swap(shared.waiters);
  }
  for (auto& [id, sender] : pending) sender.send(unexpected(text));
  // A wait for an event that can no longer come ends now, not at its time limit.
  for (auto& w : waiters) w.sender.send(unexpected(CdpWaitError{false, text}));
}

asio::awaitable<Expected<CdpIo, error_code>> connect_loopback(std::uint16_t port) {
  CdpIo socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace cdp

// ---- the connection's tasks --------------------------------------------------------------------

// The WebSocket and the writer queue, owned by the reader and writer tasks and the client.
struct CdpClient::Link {
  explicit Link(websocket::stream<CdpIo> s) : ws(std::move(s)), strand(ws.get_executor()) {}
  websocket::stream<CdpIo> ws;
  asio::any_io_executor strand;
  Channel<Outgoing> outgoing;
  Channel<CdpEvent> events;
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<CdpClient::Link> link, std::shared_ptr<cdp::Shared> shared) {
  auto& events = link->events;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await link->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // The buffer is one block: a text message is read where it lies.
    const std::string_view text(static_cast<const char*>(buffer.data().data()), n);
    if (link->ws.got_text()) {
      cdp::dispatch(*shared, events, text);
    } else {
      cdp::dispatch(*shared, events, utf::sanitize_utf8(text));
    }
    buffer.consume(n);
  }
  cdp::fail_all(*shared, kLost);
  events.close();
  link->outgoing.close();  // the writer ends once it has drained what was queued
}

asio::awaitable<void> write_loop(std::shared_ptr<CdpClient::Link> link, std::shared_ptr<cdp::Shared> shared) {
  for (;;) {
    auto message = co_await link->outgoing.receive();
    if (!message) co_return;
    if (!message->text) {
      co_await link->ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto [ec, n] = co_await link->ws.async_write(asio::buffer(*message->text), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      cdp::fail_all(*shared, kLost);
      co_return;
    }
  }
}

// Runs the connector and the handshake.
asio::awaitable<Expected<CdpClient::Connected>> open_connection(std::string endpoint, CdpConnector connector,
                                                                std::uint16_t port) {
  auto stream = co_await connector(port);
  if (!stream) {
    const error_code ec = stream.error();
    std::string code;
    if (ec == asio::error::connection_refused) {
      code = "ECONNREFUSED";
    } else if (const auto node_code = node_error::code(std::error_code(ec))) {
      code = *node_code;
    } else {
      code = ec.message();
    }
    co_return unexpected("connect " + code + " 127.0.0.1:" + std::to_string(port));
  }
  co_return co_await CdpClient::handshake(std::move(*stream), std::move(endpoint));
}

}  // namespace

// ---- the client --------------------------------------------------------------------------------

CdpClient::CdpClient(std::shared_ptr<cdp::Shared> shared, std::shared_ptr<Link> link)
    : shared_(std::move(shared)), link_(std::move(link)) {}

CdpClient::~CdpClient() {
  // Ends both tasks: the socket closes under the reader, the queue under the writer.
  // The event queue ends here and now: its receiver, which holds the queue while it waits,
  // must not outlive an executor that stops before the reader has seen the socket close.
  link_->events.close();
  link_->outgoing.close();
  asio::post(link_->strand, [link = link_] {
    error_code ignored;
    link->ws.next_layer().close(ignored);
  });
}

asio::awaitable<Expected<CdpClient::Connected>> CdpClient::connect(std::string endpoint, CdpConnector connector,
                                                                   std::uint64_t limit_ms) {
  const auto port = cdp::endpoint_port(endpoint);
  if (!port) co_return unexpected("브라우저 디버깅 주소가 루프백 주소가 아닙니다: " + endpoint);
  // A step cut short by the limit ends with its own error text; the limit's text wins.
  // (The hook is a named local: GCC 12 ends temporaries inside a co_await expression too early.)
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto on_expiry = [expired] { expired->store(true); };
  auto attempt = open_connection(std::move(endpoint), std::move(connector), *port);
  auto opened = co_await timeout::race(limit_ms, std::move(attempt), on_expiry);
  if (!opened || expired->load()) co_return unexpected(std::string("브라우저 연결 시간 초과"));
  co_return std::move(*opened);
}

asio::awaitable<Expected<CdpClient::Connected>> CdpClient::handshake(CdpIo stream, std::string endpoint) {
  const auto port = cdp::endpoint_port(endpoint);
  if (!port) co_return unexpected("브라우저 디버깅 주소가 루프백 주소가 아닙니다: " + endpoint);
  const std::string target(endpoint.substr(endpoint.find('/', kEndpointPrefix.size())));

  // The reader and the writer share the socket: it moves onto a strand of its own.
  error_code ec;
  const auto protocol = stream.local_endpoint(ec).protocol();
  CdpIo own(asio::make_strand(stream.get_executor()));
  if (!ec) own.assign(protocol, stream.release(ec), ec);
  if (ec) co_return unexpected(ec.message());
  websocket::stream<CdpIo> ws(std::move(own));
  ws.read_message_max(CDP_MAX_MESSAGE_BYTES);
  ws.auto_fragment(false);
  std::tie(ec) = co_await ws.async_handshake("127.0.0.1:" + std::to_string(*port), target,
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(ec.message());
  ws.text(true);

  auto link = std::make_shared<Link>(std::move(ws));
  auto shared = std::make_shared<cdp::Shared>();
  auto events = link->events;
  fault::spawn(link->strand, read_loop(link, shared));
  fault::spawn(link->strand, write_loop(link, shared));
  co_return Connected{std::shared_ptr<CdpClient>(new CdpClient(std::move(shared), std::move(link))), events};
}

asio::awaitable<CdpOutcome> CdpClient::send(std::string method, Value params, std::optional<std::string> session_id) {
  co_return co_await send_with_timeout(std::move(method), std::move(params), std::move(session_id),
                                       CDP_COMMAND_TIMEOUT_MS);
}

namespace {

// Removes a command's pending entry however its call ends (reply, time limit, cancellation).
struct PendingGuard {
  PendingGuard(std::shared_ptr<cdp::Shared> s, std::uint64_t i) : shared(std::move(s)), id(i) {}
  std::shared_ptr<cdp::Shared> shared;
  std::uint64_t id;
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    std::lock_guard lock(shared->mutex);
    shared->pending.erase(id);
  }
};

// The receiver lives in the waiting coroutine itself, which may outlast a cancelled caller.
template <class T>
asio::awaitable<T> receive_owned(typename OneShot<T>::Receiver rx) {
  co_return co_await rx.receive();
}

}  // namespace

asio::awaitable<CdpOutcome> CdpClient::send_with_timeout(std::string method, Value params,
                                                         std::optional<std::string> session_id,
                                                         std::uint64_t limit_ms) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto [tx, rx] = OneShot<CdpOutcome>::make(unexpected(std::string(kLost)));
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) co_return unexpected(std::string(kNotOpen));
    shared_->pending.emplace(id, std::move(tx));
  }
  const PendingGuard guard(shared_, id);
  if (!link_->outgoing.send(Outgoing{cdp::frame_text(id, method, params, session_id)})) {
    co_return unexpected(std::string(kNotOpen));
  }
  auto outcome = co_await timeout::race(limit_ms, receive_owned<CdpOutcome>(std::move(rx)));
  if (!outcome) co_return unexpected(std::string(kReplyTimeout) + method + ")");
  co_return std::move(*outcome);
}

void CdpClient::send_detached(std::string_view method, const Value& params,
                              const std::optional<std::string>& session_id) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
  }
  const std::uint64_t id = next_id_.fetch_add(1);
  link_->outgoing.send(Outgoing{cdp::frame_text(id, method, params, session_id)});
}

CdpWait CdpClient::wait_for(std::string method, CdpPredicate accepts, std::uint64_t limit_ms) {
  auto [tx, rx] = OneShot<CdpWaitOutcome>::make(unexpected(CdpWaitError{false, kLost}));
  std::unique_lock lock(shared_->mutex);
  if (shared_->closed) {
    lock.unlock();
    tx.send(unexpected(CdpWaitError{false, kNotOpen}));
    return CdpWait(shared_, std::nullopt, std::move(rx), limit_ms);
  }
  const std::uint64_t id = shared_->next_waiter++;
  shared_->waiters.push_back(cdp::Shared::Waiter{id, std::move(method), std::move(accepts), std::move(tx)});
  return CdpWait(shared_, id, std::move(rx), limit_ms);
}

void CdpClient::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
  }
  cdp::fail_all(*shared_, kClosedHere);
  link_->outgoing.send(Outgoing{});
}

bool CdpClient::is_open() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->closed;
}

// ---- waits -------------------------------------------------------------------------------------

CdpWait::CdpWait(std::shared_ptr<cdp::Shared> shared, std::optional<std::uint64_t> id,
                 OneShot<CdpWaitOutcome>::Receiver rx, std::uint64_t limit_ms)
    : shared_(std::move(shared)), id_(id), rx_(std::move(rx)), limit_ms_(limit_ms) {}

CdpWait::~CdpWait() {
  if (!shared_ || !id_) return;
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->waiters, [this](const cdp::Shared::Waiter& w) { return w.id == *id_; });
}

asio::awaitable<CdpWaitOutcome> CdpWait::result() {
  if (!rx_) co_return unexpected(CdpWaitError{false, kNotOpen});  // awaited a second time
  auto rx = std::move(*rx_);
  rx_.reset();
  auto outcome = co_await timeout::race(limit_ms_, receive_owned<CdpWaitOutcome>(std::move(rx)));
  if (!outcome) co_return unexpected(CdpWaitError{true, "timeout"});
  co_return std::move(*outcome);
}

}  // namespace qvn
