#pragma once
// The DevTools protocol client of one local browser: one WebSocket to the browser's loopback
// endpoint, commands numbered 1, 2, 3, ... per connection and matched to their replies, waits for
// particular events, and every event handed on to the browser's event loop in arrival order.
//
// A reader task and a writer task (on one strand) own the socket; callers share the client and
// never wait while holding its lock. Once closed (the stream ended, a read or write failed, or
// `close` was called) a client stays closed: the owner connects a new one. Dropping the last
// owner ends both tasks and the connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/one_shot.hpp"

namespace qvn {

inline constexpr std::uint64_t CDP_COMMAND_TIMEOUT_MS = 30000;
// How the failure of a command whose reply did not come in time begins (the method follows).
inline constexpr std::string_view kReplyTimeout = "브라우저 응답 시간 초과 (";
inline constexpr std::uint64_t CDP_MAX_MESSAGE_BYTES = 104857600;  // 100 MiB, messages and frames

// One protocol event as the event loop gets it. `session_id` is present only when the message's
// `sessionId` is a string; `params` is an empty object when the message has none (or null).
struct CdpEvent {
  std::string method;
  std::optional<std::string> session_id;
  nlohmann::json params;
};

// The byte stream to the browser, and how to open one to 127.0.0.1 at a port.
using CdpIo = boost::asio::ip::tcp::socket;
using CdpConnector =
    std::function<boost::asio::awaitable<Expected<CdpIo, boost::system::error_code>>(std::uint16_t port)>;

// A command's reply: its result, or the failure text.
using CdpOutcome = Expected<nlohmann::json>;

// Why a wait for an event ended without one: its time ran out (the caller words that), or the
// connection is gone (`text` says how).
struct CdpWaitError {
  bool timed_out = false;
  std::string text;
  friend bool operator==(const CdpWaitError&, const CdpWaitError&) = default;
};
using CdpWaitOutcome = Expected<nlohmann::json, CdpWaitError>;

using CdpPredicate = std::function<bool(const nlohmann::json& params, const std::optional<std::string>& session_id)>;

namespace cdp {

// The state shared by the callers and the reader task.
struct Shared {
  struct Waiter {
    std::uint64_t id;
    std::string method;
    CdpPredicate accepts;
    OneShot<CdpWaitOutcome>::Sender sender;
  };

  std::mutex mutex;
  std::unordered_map<std::uint64_t, OneShot<CdpOutcome>::Sender> pending;
  std::list<Waiter> waiters;
  std::uint64_t next_waiter = 0;
  bool closed = false;
};

// The port of a loopback endpoint "ws://127.0.0.1:PORT/...": one or more ASCII digits, a value up
// to 65535, and a path. Anything else (another host, "localhost", no path) gives nothing.
std::optional<std::uint16_t> endpoint_port(std::string_view endpoint);

// The text of a command: compact JSON with the keys id, method, params, and sessionId only when a
// non-empty session id is given.
std::string frame_text(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                       const std::optional<std::string>& session_id);

// Parses JSON; when that fails, repairs escaped lone surrogates (as U+FFFD) and tries once more.
// The browser writes JavaScript strings that may hold them; the JSON reader refuses them.
Expected<nlohmann::json> parse_lenient(std::string_view text);

// Routes one received text: a reply to its waiting command, an event to the matching waiters and
// then to the event queue. Anything else is dropped.
void dispatch(Shared& shared, Channel<CdpEvent>& events, std::string_view text);

// Marks the client closed and fails every waiting command, and every waiting event wait, with
// `text`.
void fail_all(Shared& shared, const std::string& text);

// Opens a TCP connection to 127.0.0.1:port, with no-delay set.
boost::asio::awaitable<Expected<CdpIo, boost::system::error_code>> connect_loopback(std::uint16_t port);

}  // namespace cdp

// A registered wait for one event. Move-only; dropping it withdraws the waiter.
class CdpWait {
 public:
  CdpWait(CdpWait&&) noexcept = default;
  CdpWait& operator=(CdpWait&&) noexcept = default;
  ~CdpWait();

  // The matching event's params, or why there was none. Its time limit starts here.
  boost::asio::awaitable<CdpWaitOutcome> result();

 private:
  friend class CdpClient;
  CdpWait(std::shared_ptr<cdp::Shared> shared, std::optional<std::uint64_t> id, OneShot<CdpWaitOutcome>::Receiver rx,
          std::uint64_t limit_ms);

  std::shared_ptr<cdp::Shared> shared_;
  std::optional<std::uint64_t> id_;  // nothing when the client was closed at registration
  std::optional<OneShot<CdpWaitOutcome>::Receiver> rx_;
  std::uint64_t limit_ms_;
};

class CdpClient {
 public:
  struct Connected;

  // Connects to the endpoint through the connector and runs the WebSocket handshake, all within
  // `limit_ms`. The client's tasks run on a strand of the stream's executor.
  static boost::asio::awaitable<Expected<Connected>> connect(std::string endpoint, CdpConnector connector,
                                                             std::uint64_t limit_ms);
  // The WebSocket handshake over an open stream (Host "127.0.0.1:PORT", no Origin), then the tasks.
  static boost::asio::awaitable<Expected<Connected>> handshake(CdpIo stream, std::string endpoint);

  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;
  ~CdpClient();

  // The reply's result, or a failure text; `send` waits at most CDP_COMMAND_TIMEOUT_MS.
  boost::asio::awaitable<CdpOutcome> send(std::string method, nlohmann::json params,
                                          std::optional<std::string> session_id = std::nullopt);
  boost::asio::awaitable<CdpOutcome> send_with_timeout(std::string method, nlohmann::json params,
                                                       std::optional<std::string> session_id, std::uint64_t limit_ms);
  // Sends without waiting for or keeping the reply; nothing when the client is closed.
  void send_detached(std::string_view method, const nlohmann::json& params,
                     const std::optional<std::string>& session_id = std::nullopt);

  // Registers a wait for the next event of `method` that the predicate accepts. Call it before
  // sending the command that causes the event, so the event cannot be missed.
  CdpWait wait_for(std::string method, CdpPredicate accepts, std::uint64_t limit_ms);

  // Closes from this side: every waiting command fails with "브라우저 연결을 닫았습니다" and a
  // Close message goes out. A second call does nothing.
  void close();
  bool is_open() const;

 // The socket and the writer queue, shared with the connection's tasks.
  struct Link;

 private:
  CdpClient(std::shared_ptr<cdp::Shared> shared, std::shared_ptr<Link> link);

  std::shared_ptr<cdp::Shared> shared_;
  std::shared_ptr<Link> link_;
  std::atomic<std::uint64_t> next_id_{1};
};

struct CdpClient::Connected {
  std::shared_ptr<CdpClient> client;
  Channel<CdpEvent> events;  // closed once the connection has ended and its events are drained
};

}  // namespace qvn
