#pragma once
// The DevTools protocol client of one local browser: the pair of pipes of a browser started with
// --remote-debugging-pipe (it reads commands on its descriptor 3 and writes on its descriptor 4;
// each message is JSON text ended by a NUL byte), commands numbered 1, 2, 3, ... per connection
// and matched to their replies, waits for particular events, and every event handed on to the
// browser's event loop in arrival order. Nothing listens: only the process that holds the pipes
// can speak to the browser.
//
// A reader task and a writer task (on one strand) own the pipes; callers share the client and
// never wait while holding its lock. Once closed (the stream ended, a read or write failed, or
// `close` was called) a client stays closed: the owner connects a new one. Dropping the last
// owner ends both tasks and the connection. A message over kCdpMaxMessageBytes is skipped: it
// fails the one command it answers (an event is dropped), and the connection goes on.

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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/one_shot.hpp"
#include "base/unique_fd.hpp"

namespace qvn {

inline constexpr std::uint64_t CDP_COMMAND_TIMEOUT_MS = 30000;
// How the failure of a command whose reply did not come in time begins (the method follows).
inline constexpr std::string_view kReplyTimeout = "브라우저 응답 시간 초과 (";
inline constexpr std::uint64_t kCdpMaxMessageBytes = 104857600;  // 100 MiB per message
inline constexpr std::string_view kCdpTooLarge = "브라우저 응답이 너무 큽니다(100 MiB 초과)";

// One protocol event as the event loop gets it. `session_id` is present only when the message's
// `sessionId` is a string; `params` is an empty object when the message has none (or null).
struct CdpEvent {
  std::string method;
  std::optional<std::string> session_id;
  nlohmann::json params;
};

// This side's ends of the browser's two pipes.
struct CdpPipe {
  UniqueFd to_browser;    // the browser reads it as its descriptor 3
  UniqueFd from_browser;  // the browser writes it as its descriptor 4
};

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
  // The session of each pending command sent in one.
  std::unordered_map<std::uint64_t, std::string> pending_sessions;
  std::list<Waiter> waiters;
  std::uint64_t next_waiter = 0;
  bool closed = false;
};

// The text of a command: compact JSON with the keys id, method, params, and sessionId only when a
// non-empty session id is given.
std::string frame_text(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                       const std::optional<std::string>& session_id);

// Parses JSON; when that fails, repairs escaped lone surrogates (as U+FFFD) and tries once more.
// The browser writes JavaScript strings that may hold them; the JSON reader refuses them.
Expected<nlohmann::json> parse_lenient(std::string_view text);

// Routes one received text: a reply to its waiting command, an event to the matching waiters and
// then to the event queue. Anything else is dropped. A session's detachment also ends the commands
// still waiting in it, with the protocol's own text for a session that is gone: the browser does
// not always answer a command whose page closed while handling it (a button that closes its
// window on the press).
void dispatch(Shared& shared, Channel<CdpEvent>& events, std::string_view text);

inline constexpr std::string_view kSessionGone = "Session with given id not found.";

// Marks the client closed and fails every waiting command, and every waiting event wait, with
// `text`.
void fail_all(Shared& shared, const std::string& text);

// The two streams for a browser to be started with --remote-debugging-pipe: this side's ends
// (close-on-exec) and the browser's (given to it as descriptors 3 and 4). Unix socket pairs,
// never bound or listening.
struct PipePair {
  CdpPipe ours;
  UniqueFd browser_reads;
  UniqueFd browser_writes;
};
Expected<PipePair, std::error_code> make_pipes();

// The id of a reply whose text was cut off: the leading `{"id":N,` the browser writes first.
std::optional<std::uint64_t> leading_id(std::string_view prefix);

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

  // Starts the reader and the writer over the browser's pipes, on a strand of `executor`.
  // `max_message` bounds one message (tests lower it).
  static Expected<Connected> open(CdpPipe pipe, const boost::asio::any_io_executor& executor,
                                  std::uint64_t max_message = kCdpMaxMessageBytes);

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

  // Closes from this side: every waiting command fails with "브라우저 연결을 닫았습니다" and the
  // pipe to the browser is closed once what was queued is written. A second call does nothing.
  void close();
  bool is_open() const;

 // The pipes and the queues, shared with the connection's tasks.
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
