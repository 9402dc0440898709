#include "conn/session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/fault.hpp"
#include "base/blocking_pool.hpp"
#include "base/json.hpp"
#include "base/json_large.hpp"
#include "base/utf.hpp"
#include "conn/frame_head.hpp"

namespace qvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Frames nest far less than this; deeper input is refused before it is parsed, because copying
// or printing such a value recurses once per level.
constexpr int kMaxJsonDepth = 128;
constexpr std::uint16_t kTooBigClose = 1009;

std::optional<nlohmann::json> parse_frame(std::string_view text) { return json::parse_large(text, kMaxJsonDepth); }

// The frame of a received message: binary messages are decoded as UTF-8 with replacement.
std::optional<nlohmann::json> frame_of(std::string_view payload, bool binary) {
  if (!binary) return parse_frame(payload);
  return parse_frame(utf::sanitize_utf8(payload));
}

std::string_view view_of(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

void log_too_big() {
  std::fprintf(stderr, "qvn: 수신 메시지가 %llu바이트 한도를 넘어 세션을 닫습니다 (1009)\n",
               static_cast<unsigned long long>(Session::kMessageLimit));
}

Clock::duration millis(std::uint64_t ms) {
  // Clamp so that adding the duration to a time point cannot overflow.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

// The message being received: its text so far; once it has gone past the limit, only what its
// head tells (the rest goes by as it arrives).
struct IncomingMessage {
  beast::flat_buffer body;
  std::uint64_t bytes = 0;
  bool binary = false;
  std::optional<FrameHead> head;
  static constexpr std::size_t kPieceCapacity = 4 * 1024 * 1024;

  // Counts what the last read appended to the body.
  void took(std::size_t n, bool is_binary) {
    binary = is_binary;
    bytes += n;
    if (!head && bytes > Session::kMessageLimit) head.emplace();
    if (!head) return;
    head->feed(view_of(body));
    // The text up to the limit goes at once; later pieces reuse a buffer of their size.
    if (body.capacity() > kPieceCapacity)
      body = beast::flat_buffer();
    else
      body.consume(body.size());
  }
};

}  // namespace

std::uint64_t WsMessage::size() const {
  if (kind == Kind::close) return close_code ? payload.size() : 0;
  return payload.size();
}

void Outbox::queue(WsMessage message) {
  if (overflowed_) return;
  const std::uint64_t size = message.size();
  const std::uint64_t sum = size > std::numeric_limits<std::uint64_t>::max() - bytes_
                                ? std::numeric_limits<std::uint64_t>::max()
                                : bytes_ + size;
  if (sum > kLimit) {
    overflowed_ = true;
    messages_.clear();
    bytes_ = 0;
    return;
  }
  bytes_ = sum;
  messages_.push_back(std::move(message));
}

std::optional<WsMessage> Outbox::take() {
  if (messages_.empty()) return std::nullopt;
  WsMessage m = std::move(messages_.front());
  messages_.pop_front();
  bytes_ -= std::min(bytes_, m.size());
  return m;
}

struct Session::State : std::enable_shared_from_this<State> {
  enum class EventKind { message, large_message, parsed, too_big, end, hello_due, deadline, tick };
  struct Event {
    EventKind kind;
    std::string payload{};
    bool binary = false;
    beast::flat_buffer body{};              // large_message: the whole message
    std::optional<nlohmann::json> frame{};  // parsed: the frame, if the message was JSON
    OversizedMessage oversized{};           // too_big
  };

  // What a pool thread made of the rest of a message: the read's error, or the message's frame
  // (nothing when it is not JSON) or head.
  struct Received {
    error_code ec;
    bool paused = false;  // the message has not ended: it goes on where the session runs
    std::optional<nlohmann::json> frame;
    std::optional<OversizedMessage> oversized;
  };

  // The way back from the pool to the session's executor: a parse's frame, or what the receiving
  // of a message came to. Dropped unsent (the pool shut down or the task was cut off), a parse
  // counts as an unreadable message and a receipt as a failed read. The state travels back with
  // the outcome, so that it is let go where the session runs.
  template <class Outcome>
  class Back {
   public:
    explicit Back(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Back(Back&&) noexcept = default;
    Back& operator=(Back&&) = delete;
    ~Back() { deliver(std::nullopt); }
    template <class Value>
    void send(std::variant<Value, std::exception_ptr> outcome) {
      deliver(outcome.index() == 0 ? std::optional<Outcome>(std::move(std::get<0>(outcome))) : std::nullopt);
    }

   private:
    void deliver(std::optional<Outcome> outcome) {
      auto state = std::exchange(state_, nullptr);
      if (!state) return;
      auto executor = state->ws.get_executor();
      asio::post(executor, [state = std::move(state), outcome = std::move(outcome)]() mutable {
        state->arrived(std::move(outcome));
        state->signal();
      });
    }
    std::shared_ptr<State> state_;
  };
  using ParseBack = Back<std::optional<nlohmann::json>>;
  using ReceiveBack = Back<Received>;

  State(WsStream s, std::string hello_text, std::uint64_t ping_ms, std::uint64_t idle_ms, SessionTimings t,
        BlockingPool* p)
      : ws(std::move(s)),
        wake(ws.get_executor(), Clock::time_point::max()),
        due(ws.get_executor()),
        hello(std::move(hello_text)),
        timings(t),
        opened(Clock::now()),
        hello_due(opened + timings.hello_delay),
        period(millis(std::max<std::uint64_t>(ping_ms, 1))),
        next_tick(opened + period),
        idle_limit(millis(idle_ms)),
        last_receive(opened.time_since_epoch().count()),
        pool(p) {
    // The limit is kept here, so that a message over it is still read to its end.
    ws.read_message_max(0);
    // Runs where the stream is read: on the pool too, while a message is received there.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close)
        close_seen = true;
      else
        touch();
    });
  }

  void touch() { last_receive = Clock::now().time_since_epoch().count(); }
  Clock::time_point last_received() const { return Clock::time_point(Clock::duration(last_receive.load())); }

  void record_close() {
    if (first_close) return;
    const auto& r = ws.reason();
    // A Close frame without payload carries no code; it is reported as 1005.
    first_close = SessionClosed{r.code == websocket::close_code::none ? std::uint16_t{1005} : r.code,
                                std::string(r.reason.data(), r.reason.size())};
  }

  SessionClosed take_close() {
    SessionClosed out = first_close.value_or(SessionClosed{});
    first_close.reset();
    return out;
  }

  void signal() { wake.cancel(); }

  // --- reading ---

  void start_read() {
    reading = true;
    ws.async_read_some(incoming.body, kReadChunk, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->reading = false;
      self->chunk = Chunk{ec, n};
      self->signal();
    });
  }

  // A large message is parsed on the pool; until its frame is back no other message is read,
  // so frames keep their order.
  void start_parse(beast::flat_buffer body, bool binary) {
    parse_pending = true;
    auto parse = [body = std::move(body), binary] { return frame_of(view_of(body), binary); };
    pool->hand_over(std::move(parse), ParseBack(shared_from_this()));
  }

  // The rest of a long message is received on the pool: from here until it is back, only the pool
  // thread touches the stream (nothing is written meanwhile).
  void hand_off() {
    handoff_wanted = false;
    elsewhere = true;
    auto receive = [self = shared_from_this()] { return self->receive_rest(); };
    pool->hand_over(std::move(receive), ReceiveBack(shared_from_this()));
  }

  // On a pool thread: reads to the end of the message, then parses it there. When the peer pauses
  // (nothing comes for kPoolWait), the stream goes back unfinished, so that a slow or stalled
  // message holds no pool thread while nothing flows.
  Received receive_rest() {
    Received r;
    while (!ws.is_message_done()) {
      if (!ws.next_layer().readable_within(kPoolWaitMs)) {
        r.paused = true;
        return r;
      }
      const std::size_t n = ws.read_some(incoming.body, kPoolReadChunk, r.ec);
      if (r.ec) return r;
      incoming.took(n, ws.got_binary());
      touch();
    }
    if (incoming.head)
      r.oversized = oversized_of(*incoming.head);
    else
      r.frame = frame_of(view_of(incoming.body), incoming.binary);
    incoming = IncomingMessage();  // the text goes here, on the pool
    return r;
  }

  static OversizedMessage oversized_of(const FrameHead& head) { return OversizedMessage{head.type(), head.req_id()}; }

  // A parse's frame, or a receipt, back from the pool (on the session's executor).
  void arrived(std::optional<std::optional<nlohmann::json>> frame) { parsed = std::move(frame).value_or(std::nullopt); }
  void arrived(std::optional<Received> receipt) {
    elsewhere = false;
    received = std::move(receipt).value_or(Received{asio::error::operation_aborted, false, {}, {}});
  }

  // The event a whole message makes, which is then no longer the one being received.
  Event finish_message() {
    IncomingMessage done = std::exchange(incoming, IncomingMessage());
    if (done.head) return too_big_event(oversized_of(*done.head));
    if (pool != nullptr && done.body.size() > Session::kInlineParseLimit) {
      Event e{EventKind::large_message, {}, done.binary};
      e.body = std::move(done.body);
      return e;
    }
    return Event{EventKind::message, beast::buffers_to_string(done.body.data()), done.binary};
  }

  Event too_big_event(OversizedMessage oversized) {
    log_too_big();
    too_big = true;
    Event e{EventKind::too_big};
    e.oversized = std::move(oversized);
    return e;
  }

  // How the stream ended, from the error of a read.
  std::optional<Event> read_failed(error_code ec) {
    // While our Close frame is out, the closing handshake reads the peer's answer in place of the
    // aborted read: wait for it to finish before judging how the stream ended.
    if (close_in_flight) {
      chunk = Chunk{ec, 0};
      return std::nullopt;
    }
    if (ec == websocket::error::closed) record_close();
    // Closed, reset or failed: from now on every read gives the end of the stream.
    stream_ended = true;
    return Event{EventKind::end};
  }

  std::optional<Event> poll_read() {
    if (elsewhere) return std::nullopt;
    if (close_seen.exchange(false)) record_close();
    if (parse_pending) {
      if (!parsed) return std::nullopt;
      parse_pending = false;
      Event e{EventKind::parsed};
      e.frame = std::move(*parsed);
      parsed.reset();
      return e;
    }
    if (received) {
      Received r = std::move(*received);
      received.reset();
      if (r.ec) return read_failed(r.ec);
      if (r.paused) {
        // Read on here; once more has come, the message goes back to the pool.
        if (!reading) start_read();
        return std::nullopt;
      }
      if (r.oversized) return too_big_event(std::move(*r.oversized));
      Event e{EventKind::parsed};
      e.frame = std::move(r.frame);
      return e;
    }
    if (stream_ended) return Event{EventKind::end};
    if (chunk) {
      const Chunk c = *chunk;
      chunk.reset();
      if (c.ec) return read_failed(c.ec);
      incoming.took(c.bytes, ws.got_binary());
      touch();
      if (ws.is_message_done()) return finish_message();
      if (pool != nullptr && incoming.bytes > Session::kHandOffBytes && outbox.close_state == Outbox::CloseState::open)
        handoff_wanted = true;
    }
    if (handoff_wanted) {
      // The write in flight ends first; none starts meanwhile.
      if (!writing) hand_off();
      return std::nullopt;
    }
    if (!reading) start_read();
    return std::nullopt;
  }

  // --- writing ---

  void start_close_frame(const websocket::close_reason& reason) {
    close_in_flight = true;
    ws.async_close(reason, [self = shared_from_this()](error_code ec) {
      self->close_in_flight = false;
      // Success means the peer's Close frame was read by the closing handshake.
      if (!ec) self->record_close();
      self->on_written();
    });
  }

  void on_written() {
    writing = false;
    in_flight.reset();
    signal();
  }

  // Hands one message to the stream. Write errors are ignored: a broken stream shows up on the
  // reading side.
  void start_write(WsMessage m) {
    auto done = [self = shared_from_this()](error_code) { self->on_written(); };
    in_flight = std::move(m);
    const WsMessage& msg = *in_flight;
    writing = true;
    switch (msg.kind) {
      case WsMessage::Kind::text:
      case WsMessage::Kind::binary:
        ws.binary(msg.kind == WsMessage::Kind::binary);
        ws.async_write(asio::buffer(msg.payload), [done](error_code ec, std::size_t) { done(ec); });
        return;
      case WsMessage::Kind::ping:
      case WsMessage::Kind::pong:
        if (msg.payload.size() > websocket::ping_data::static_capacity) break;
        if (msg.kind == WsMessage::Kind::ping)
          ws.async_ping(websocket::ping_data(msg.payload), done);
        else
          ws.async_pong(websocket::ping_data(msg.payload), done);
        return;
      case WsMessage::Kind::close: {
        websocket::close_reason reason;
        if (msg.close_code) {
          if (msg.payload.size() > websocket::reason_string::static_capacity) break;
          reason.code = *msg.close_code;
          reason.reason = msg.payload;
        }
        start_close_frame(reason);
        return;
      }
    }
    // A control payload too large for its frame cannot be written: it is dropped.
    writing = false;
    in_flight.reset();
  }

  void poll_write() {
    // While the stream is (about to be) read on the pool, nothing is written.
    if (elsewhere || handoff_wanted) return;
    while (!writing) {
      if (auto m = outbox.take()) {
        start_write(std::move(*m));
      } else if (outbox.close_state == Outbox::CloseState::requested) {
        outbox.close_state = Outbox::CloseState::sent;
        writing = true;
        start_close_frame(websocket::close_reason{});
      } else {
        return;
      }
    }
  }

  // After a message over the limit: a Close frame with 1009 follows what the owner has queued.
  void close_too_big() {
    if (outbox.close_state != Outbox::CloseState::open) return;
    hello_due.reset();
    hello.clear();
    close_deadline = Clock::now() + timings.close_timeout;
    outbox.queue(WsMessage{WsMessage::Kind::close, {}, kTooBigClose});
    outbox.close_state = Outbox::CloseState::sent;
  }

  // Cuts off a message being received on the pool: the blocked read there fails at once.
  void cut_off_elsewhere() {
    if (elsewhere) ws.next_layer().shutdown_both();
  }

  // --- the step ---

  // The next raw event that is ready, in order of preference, or nothing.
  std::optional<Event> poll_event() {
    poll_write();
    if (auto e = poll_read()) return e;
    const auto now = Clock::now();
    if (hello_due && now >= *hello_due) return Event{EventKind::hello_due};
    if (close_deadline && now >= *close_deadline) {
      // The stream is not let go while the pool reads it: the read is cut off, and its failure
      // ends the session.
      if (elsewhere) {
        cut_off_elsewhere();
        close_deadline.reset();
      } else {
        return Event{EventKind::deadline};
      }
    }
    if (now >= next_tick) {
      // A tick that came late is delivered late, and the next one keeps its own time.
      next_tick += period;
      return Event{EventKind::tick};
    }
    return std::nullopt;
  }

  std::optional<SessionOutcome> try_step() {
    if (std::exchange(close_after_too_big, false)) close_too_big();
    for (;;) {
      if (outbox.overflowed()) return SessionClosed{};
      auto event = poll_event();
      if (!event) return std::nullopt;
      switch (event->kind) {
        case EventKind::message: {
          touch();
          if (auto frame = frame_of(event->payload, event->binary)) return SessionOutcome(std::move(*frame));
          break;
        }
        case EventKind::large_message:
          touch();
          start_parse(std::move(event->body), event->binary);
          break;
        case EventKind::parsed:
          if (event->frame) return SessionOutcome(std::move(*event->frame));
          break;
        case EventKind::too_big:
          close_after_too_big = true;
          return SessionOutcome(std::move(event->oversized));
        case EventKind::end:
          if (too_big) return SessionClosed{kTooBigClose, ""};
          return take_close();
        case EventKind::deadline:
          if (too_big) return SessionClosed{kTooBigClose, ""};
          return take_close();
        case EventKind::hello_due:
          hello_due.reset();
          outbox.queue(WsMessage::text(std::move(hello)));
          break;
        case EventKind::tick:
          if (Clock::now() - last_received() > idle_limit) return SessionClosed{};
          if (!close_deadline) outbox.queue(WsMessage::ping());
          break;
      }
    }
  }

  asio::awaitable<void> wait() {
    auto until = next_tick;
    if (hello_due) until = std::min(until, *hello_due);
    if (close_deadline) until = std::min(until, *close_deadline);
    arm_due(until);
    error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // `due` stays armed for the next time something is due and is set again only when that time
  // changes: a step that waits once per message then sets no kernel clock each time.
  void arm_due(Clock::time_point until) {
    if (due_at == until) return;
    due_at = until;
    due.expires_at(until);  // the wait it replaces ends with operation_aborted, which is ignored
    due.async_wait([weak = weak_from_this()](error_code ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      // Re-armed after this fired, the next wait only sets the same time again.
      self->due_at.reset();
      self->signal();
    });
  }

  // One read of part of a message, as it completed.
  struct Chunk {
    error_code ec;
    std::size_t bytes = 0;
  };
  // What a read on the session's executor may bring at once, and on the pool (where larger
  // pieces cost fewer calls, and nobody else waits).
  static constexpr std::size_t kReadChunk = 64 * 1024;
  static constexpr std::size_t kPoolReadChunk = 1024 * 1024;
  // How long the pool waits for more of a message before giving the stream back.
  static constexpr int kPoolWaitMs = 50;

  WsStream ws;
  // The step waits on `wake`, which never expires by itself: I/O completions and `due` cancel it.
  asio::steady_timer wake;
  asio::steady_timer due;
  std::optional<Clock::time_point> due_at;  // what `due` is armed for
  Outbox outbox;
  std::string hello;
  SessionTimings timings;
  Clock::time_point opened;
  std::optional<Clock::time_point> hello_due;
  std::optional<Clock::time_point> close_deadline;
  Clock::duration period;
  Clock::time_point next_tick;
  Clock::duration idle_limit;
  // When data last came (a time point's count): also set where a message is read on the pool.
  std::atomic<Clock::rep> last_receive;
  std::atomic<bool> close_seen = false;  // a Close frame came; recorded on the session's executor
  std::optional<SessionClosed> first_close;

  IncomingMessage incoming;
  bool reading = false;
  std::optional<Chunk> chunk;
  bool stream_ended = false;
  bool writing = false;
  bool close_in_flight = false;
  bool woken = false;  // wake() was called; the next wakeable step ends at once
  std::optional<WsMessage> in_flight;
  BlockingPool* pool;
  bool parse_pending = false;                          // a large message is being parsed
  std::optional<std::optional<nlohmann::json>> parsed;  // its outcome, once back
  bool handoff_wanted = false;                         // the message being read goes to the pool next
  bool elsewhere = false;                              // the pool has the stream
  std::optional<Received> received;                    // what the pool read, once back
  bool too_big = false;                                // the peer sent a message over the limit
  bool close_after_too_big = false;                    // its Close frame is queued at the next step
};

Session::Session(WsStream stream, std::string hello, std::uint64_t ping_interval_ms, std::uint64_t idle_limit_ms,
                 SessionTimings timings, BlockingPool* pool)
    : state_(std::make_shared<State>(std::move(stream), std::move(hello), ping_interval_ms, idle_limit_ms, timings,
                                     pool)) {}

Session::~Session() {
  state_->due.cancel();
  state_->wake.cancel();
  // A stream the pool is reading is closed when the pool's read has come back.
  if (state_->elsewhere)
    state_->cut_off_elsewhere();
  else
    state_->ws.next_layer().close();
}

void Session::send(const nlohmann::json& value) {
  queue(WsMessage::text(json::dump_compact(value)));
}

void Session::queue(WsMessage message) { state_->outbox.queue(std::move(message)); }

void Session::start_close() {
  auto& s = *state_;
  s.hello_due.reset();
  s.hello.clear();
  s.close_deadline = Clock::now() + s.timings.close_timeout;
  if (s.outbox.close_state == Outbox::CloseState::open) s.outbox.close_state = Outbox::CloseState::requested;
}

bool Session::closing() const { return state_->close_deadline.has_value(); }

const Outbox& Session::outbox() const { return state_->outbox; }

asio::awaitable<std::optional<SessionOutcome>> Session::run_step(std::shared_ptr<State> state, bool wakeable) {
  for (;;) {
    if (wakeable && std::exchange(state->woken, false)) co_return std::nullopt;
    if (auto outcome = state->try_step()) co_return std::move(outcome);
    co_await state->wait();
    // Cancelled from outside: give up before taking any event, so that none is lost.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<SessionOutcome> Session::step() {
  // The step runs where the stream's completions run, also when it is awaited from elsewhere
  // (for example under a time limit that runs it on a strand of its own).
  const auto home = state_->ws.get_executor();
  std::optional<SessionOutcome> outcome;
  if (co_await asio::this_coro::executor == home)
    outcome = co_await run_step(state_, false);
  else
    outcome = co_await fault::run_on(home, run_step(state_, false));
  co_return std::move(*outcome);  // never empty: this step is not wakeable
}

asio::awaitable<std::optional<SessionOutcome>> Session::step_until_woken() {
  const auto home = state_->ws.get_executor();
  if (co_await asio::this_coro::executor == home) co_return co_await run_step(state_, true);
  co_return co_await fault::run_on(home, run_step(state_, true));
}

std::function<void()> Session::waker() const {
  return [weak = std::weak_ptr<State>(state_)] {
    if (const auto state = weak.lock()) {
      state->woken = true;
      state->signal();
    }
  };
}

namespace {

asio::awaitable<void> drain(std::unique_ptr<Session> session) {
  for (;;) {
    const SessionOutcome outcome = co_await session->step();
    if (std::holds_alternative<SessionClosed>(outcome)) co_return;
  }
}

}  // namespace

void Session::discard(std::unique_ptr<Session> session) {
  auto executor = session->state_->ws.get_executor();
  fault::spawn(executor, drain(std::move(session)));
}

}  // namespace qvn
