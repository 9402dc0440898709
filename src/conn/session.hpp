#pragma once
// One open WebSocket to the bridge, from the end of the opening handshake to its close: the
// outgoing queue, the delayed hello, keep-alive pings with the receive-idle check, and the close
// deadline. Its owner calls step() again and again; each call gives a received JSON frame or the
// end of the session with a close code and reason.
//
// A session lives on the executor its stream was opened on, which must be a strand (or a
// one-thread context): every call is made there, except that step() may be awaited from another
// executor and then runs its work on the session's.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "conn/transport.hpp"

namespace qvn {
class BlockingPool;
}

namespace qvn {

// One WebSocket message waiting to be written.
struct WsMessage {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string payload;                      // for close: the reason
  std::optional<std::uint16_t> close_code;  // close only; none: a Close frame without payload

  static WsMessage text(std::string s) { return {Kind::text, std::move(s), std::nullopt}; }
  static WsMessage ping(std::string s = {}) { return {Kind::ping, std::move(s), std::nullopt}; }

  // The bytes it counts for in the outbox: the payload, or for a close the reason (0 without a
  // status code).
  std::uint64_t size() const;
};

// The outgoing queue, bounded by the bytes it holds. Overflow drops everything, for good.
class Outbox {
 public:
  static constexpr std::uint64_t kLimit = 16777216;
  enum class CloseState { open, requested, sent };

  // Appends the message unless that would take the count past the limit; then the outbox
  // overflows: the message and everything queued are dropped, and so is every later message.
  void queue(WsMessage message);
  std::optional<WsMessage> take();

  bool empty() const { return messages_.empty(); }
  bool overflowed() const { return overflowed_; }
  std::uint64_t queued_bytes() const { return bytes_; }
  CloseState close_state = CloseState::open;

 private:
  std::deque<WsMessage> messages_;
  std::uint64_t bytes_ = 0;
  bool overflowed_ = false;
};

struct SessionClosed {
  std::uint16_t code = 1006;
  std::string reason;
  friend bool operator==(const SessionClosed&, const SessionClosed&) = default;
};
// A message over the size limit, received to its end and dropped: what could be told of it (its
// `type` and `reqId` members, when it is an object holding them). The session closes with 1009
// at the owner's next step, after what the owner queued meanwhile (an answer to the request).
struct OversizedMessage {
  std::optional<nlohmann::json> type;
  std::optional<nlohmann::json> req_id;
};
using SessionOutcome = std::variant<nlohmann::json, SessionClosed, OversizedMessage>;

// The session's fixed delays, adjustable so that tests can scale them down.
struct SessionTimings {
  std::chrono::milliseconds hello_delay{300};
  std::chrono::milliseconds close_timeout{30000};
};

class Session {
 public:
  // The largest message taken. A larger one is received to its end without being kept (see
  // OversizedMessage), a line goes to standard error, and the session then closes with 1009
  // (message too big): the step gives closed with 1009.
  static constexpr std::uint64_t kMessageLimit = 64 * 1024 * 1024;
  // Messages above this size are decoded and parsed on `pool` (when given), so that the thread
  // running the session goes on serving other sessions meanwhile.
  static constexpr std::size_t kInlineParseLimit = 64 * 1024;
  // Once a message has brought this much without ending, the rest of it is received on `pool`
  // too (when given): the stream is handed to a pool thread, which reads it with blocking calls,
  // while nothing is written, until the message has ended; meanwhile the session's timers go on.
  static constexpr std::size_t kHandOffBytes = 256 * 1024;

  // The hello text goes out hello_delay after opening unless the session is closed first. A ping
  // interval of 0 counts as 1 ms. The pool, when given, must outlive the session's executor.
  Session(WsStream stream, std::string hello, std::uint64_t ping_interval_ms, std::uint64_t idle_limit_ms,
          SessionTimings timings = {}, BlockingPool* pool = nullptr);
  // Closes the stream at once (no Close frame); a message being received on the pool is cut off.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues the value as one compact JSON text message (invalid UTF-8 replaced).
  void send(const nlohmann::json& value);
  void queue(WsMessage message);

  // Starts an orderly close: the hello is dropped, queued messages are written, then a Close
  // frame without a status code; the session ends close_timeout later at the latest.
  void start_close();
  bool closing() const;

  // The next outcome: a JSON frame (text, or binary decoded with replacement; text that is not
  // JSON is dropped), a message over the limit, or the end of the session. Frames come in the
  // order they were received.
  // Writing progresses while it waits. Cancelling the
  // wait (per-operation cancellation) loses nothing: the call then throws operation_aborted.
  boost::asio::awaitable<SessionOutcome> step();

  // As step(), but it also ends, with nothing, once wake() has been called since the last
  // such step ended (before or while it waits). Nothing is lost: the frames wait for the next step.
  boost::asio::awaitable<std::optional<SessionOutcome>> step_until_woken();
  // A callable that makes the current or next step_until_woken() end. Call it where the session
  // runs; it does nothing once the session is gone.
  std::function<void()> waker() const;

  // Finishes the close of a session that start_close was called on, in a task of its own,
  // dropping its frames; then drops it.
  static void discard(std::unique_ptr<Session> session);

  const Outbox& outbox() const;

 private:
  struct State;
  static boost::asio::awaitable<std::optional<SessionOutcome>> run_step(std::shared_ptr<State> state, bool wakeable);
  std::shared_ptr<State> state_;
};

}  // namespace qvn
