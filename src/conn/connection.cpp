#include "conn/connection.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_semaphore.hpp"
#include "base/channel.hpp"
#include "base/fault.hpp"
#include "base/timeout.hpp"
#include "conn/constants.hpp"
#include "conn/device_id.hpp"
#include "conn/frames.hpp"
#include "core/core.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/msg.hpp"
#include "core/request_guard.hpp"

namespace qvn {

namespace asio = boost::asio;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

struct Cmd {
  enum class Kind { browser_control, connect, disconnect };
  Kind kind;
  bool user = false;
};

// A finished request: its result frame as text, with what a stand-in failure needs.
struct ResultItem {
  std::optional<json> req_id;
  std::uint64_t duration_ms = 0;
  std::string frame;
};

std::uint64_t elapsed_since(std::uint64_t start, std::uint64_t now) { return now > start ? now - start : 0; }

std::string print(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string result_frame(const std::optional<json>& req_id, std::uint64_t duration_ms, const BridgeResult& result) {
  return print(frames::result_envelope(req_id, duration_ms, result));
}

// Results above this many bytes of text are turned into their frames on the blocking pool, so
// that the thread serving the other folders' connections never spends long on one of them.
constexpr std::size_t kInlineFrameLimit = 64 * 1024;

std::size_t text_bytes(const BridgeResult& result) {
  std::size_t n = 0;
  for (const auto* text : {&result.content, &result.stdout, &result.stderr})
    if (*text) n += (*text)->size();
  if (result.entries)
    for (const auto& entry : *result.entries) n += entry.size() + 3;
  return n;
}

// Whether printing the result may take long: much text, or structured output of any size.
bool large_result(const BridgeResult& result) {
  return result.output || result.policyBlock || text_bytes(result) > kInlineFrameLimit;
}

// Lets any thread make the actor look at its channels again: the wait the actor is in (a
// session step or its timer) ends early through the hook the actor armed for it, which loses
// nothing. Hook and wake-up run on the actor's strand; a wake-up while the actor is not waiting
// does nothing, because the actor looks at its channels before every wait.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(Strand strand) : strand_(std::move(strand)) {}

  const Strand& strand() const { return strand_; }

  void wake() {
    // On the strand already (a request of this connection that just finished), the hook runs at
    // once instead of one more turn of the io thread later.
    if (strand_.running_in_this_thread()) {
      if (hook_) hook_();
      return;
    }
    asio::post(strand_, [self = shared_from_this()] {
      if (self->hook_) self->hook_();
    });
  }

  // On the strand, around each wait of the actor.
  void arm(std::function<void()> hook) { hook_ = std::move(hook); }
  void disarm() { hook_ = nullptr; }

 private:
  Strand strand_;
  std::function<void()> hook_;
};

// Refreshes the folder's execution state (git probe, protected git paths, sandbox profiles) under
// the folder's general gate, holding one of the host's preparation permits when it has them: with
// many folders, the first ones are prepared (and connect) first instead of every folder's probes
// sharing the machine until the last is done. It never fails; the handshake follows whatever it
// found.
asio::awaitable<void> prepare_exec_state(const BridgeCore& core, std::shared_ptr<AsyncSemaphore> preparations) {
  const auto& exec = core.exec();
  if (!exec) co_return;
  std::optional<AsyncSemaphore::Permit> permit;
  if (preparations) permit = co_await preparations->acquire();  // closed: prepared without one
  co_await exec->prepare(core.root(), core.gate());
}

// One connection attempt's outcome, handed from its task to the actor (both on the strand).
struct AttemptState {
  bool done = false;
  std::unique_ptr<WsStream> stream;  // null when the attempt failed
  asio::cancellation_signal cancel;
};

// Owns the arguments of the handshake for as long as it runs, also after its caller gave up.
// The stream is boxed because a WebSocket stream cannot be move-assigned.
asio::awaitable<std::unique_ptr<WsStream>> open_boxed(WsTarget target, std::vector<Header> headers,
                                                      std::shared_ptr<Connector> connector) {
  auto stream = co_await transport::open_websocket(target, headers, *connector);
  if (!stream) co_return nullptr;
  co_return std::make_unique<WsStream>(std::move(*stream));
}

// The stream is made on `home`, the actor's strand, wherever the caller runs (a time limit runs
// it on a strand of its own): the session's steps then run inline in the actor instead of being
// spawned across to the stream's executor and back for every message.
asio::awaitable<std::unique_ptr<WsStream>> open_owned(Strand home, WsTarget target, std::vector<Header> headers,
                                                      std::shared_ptr<Connector> connector) {
  auto open = open_boxed(std::move(target), std::move(headers), std::move(connector));
  co_return co_await fault::run_on(home, std::move(open));
}

asio::awaitable<void> run_attempt(std::shared_ptr<AttemptState> state, std::shared_ptr<const BridgeCore> core,
                                  std::shared_ptr<AsyncSemaphore> preparations, WsTarget target,
                                  std::vector<Header> headers, std::shared_ptr<Connector> connector,
                                  std::uint64_t timeout_ms, std::shared_ptr<Waker> waker) {
  co_await prepare_exec_state(*core, std::move(preparations));
  const auto deadline = timeout::deadline_after(timeout_ms);
  auto open = open_owned(waker->strand(), std::move(target), std::move(headers), std::move(connector));
  auto opened = co_await timeout::race(deadline, std::move(open));
  if (opened) state->stream = std::move(*opened);
  state->done = true;
  waker->wake();
}

// The pending attempt of the connecting phase; dropping it cancels the attempt.
class PendingAttempt {
 public:
  explicit PendingAttempt(std::shared_ptr<AttemptState> state) : state_(std::move(state)) {}
  PendingAttempt(PendingAttempt&&) noexcept = default;
  PendingAttempt& operator=(PendingAttempt&& other) noexcept {
    cancel();
    state_ = std::move(other.state_);
    return *this;
  }
  ~PendingAttempt() { cancel(); }

  bool done() const { return state_->done; }
  std::unique_ptr<WsStream> take() { return std::move(state_->stream); }

 private:
  void cancel() {
    if (state_ && !state_->done) state_->cancel.emit(asio::cancellation_type::terminal);
  }
  std::shared_ptr<AttemptState> state_;
};

// An accepted request, run in a task of its own.
asio::awaitable<void> run_request(std::shared_ptr<const BridgeCore> core, BridgeMsg request,
                                  std::optional<json> req_id, std::function<std::uint64_t()> clock,
                                  std::uint64_t start, Channel<ResultItem> results, std::shared_ptr<Waker> waker) {
  BridgeResult result = co_await core->dispatch(std::move(request));
  const std::uint64_t duration = elapsed_since(start, clock());
  std::string frame;
  if (large_result(result)) {
    auto print_it = [&req_id, duration, &result] { return result_frame(req_id, duration, result); };
    frame = co_await core->gate().pool().submit(std::move(print_it));
  } else {
    frame = result_frame(req_id, duration, result);
  }
  if (results.send(ResultItem{std::move(req_id), duration, std::move(frame)})) waker->wake();
}

struct Idle {};
struct Connecting {
  PendingAttempt attempt;
};
struct Connected {
  std::unique_ptr<Session> session;
  asio::any_io_executor home;  // where the session's stream completes
};
struct Backoff {
  SteadyClock::time_point until;
};
using Phase = std::variant<Idle, Connecting, Connected, Backoff>;

class Actor {
 public:
  Actor(ConnectionOptions options, SessionTimings timings, Channel<Cmd> commands, std::shared_ptr<Waker> waker)
      : options_(std::move(options)), timings_(timings), commands_(std::move(commands)), waker_(std::move(waker)) {
    if (!options_.random) options_.random = connection::system_random;
    if (!options_.clock) options_.clock = connection::wall_clock_ms;
  }
  // The hook of a wait that never ended must not outlive the actor it points into.
  ~Actor() { waker_->disarm(); }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  asio::awaitable<void> run() {
    for (;;) {
      if (auto cmd = commands_.try_receive()) {
        on_command(*cmd);
        continue;
      }
      if (commands_.closed()) break;
      if (auto item = results_.try_receive()) {
        send_result(std::move(*item));
        continue;
      }
      co_await step_phase();
    }
    results_.close();
  }

 private:
  void on_command(const Cmd& cmd) {
    switch (cmd.kind) {
      case Cmd::Kind::browser_control:
        send_if_open(frames::browser_control(cmd.user));
        return;
      case Cmd::Kind::connect:
        connect();
        return;
      case Cmd::Kind::disconnect:
        disconnect();
        return;
    }
  }

  asio::awaitable<void> step_phase() {
    if (auto* connecting = std::get_if<Connecting>(&phase_)) {
      if (connecting->attempt.done()) {
        if (auto stream = connecting->attempt.take())
          opened(std::move(*stream));
        else
          on_close(constants::kAbnormalClose, "");
        co_return;
      }
      co_await sleep_until(SteadyClock::time_point::max());
    } else if (auto* backoff = std::get_if<Backoff>(&phase_)) {
      if (SteadyClock::now() >= backoff->until) {
        connect();
        co_return;
      }
      co_await sleep_until(backoff->until);
    } else if (auto* connected = std::get_if<Connected>(&phase_)) {
      // The session runs on its stream's executor inside this strand; its wake-up is handed there.
      waker_->arm([home = connected->home, wake = connected->session->waker()] { asio::dispatch(home, wake); });
      auto outcome = co_await connected->session->step_until_woken();
      waker_->disarm();
      if (!outcome) co_return;
      if (auto* closed = std::get_if<SessionClosed>(&*outcome))
        on_close(closed->code, closed->reason);
      else if (auto* oversized = std::get_if<OversizedMessage>(&*outcome))
        on_oversized(*oversized);
      else
        on_frame(std::move(std::get<json>(*outcome)));
    } else {
      co_await sleep_until(SteadyClock::time_point::max());
    }
  }

  // Waits on the actor's own timer until `when` or a wake-up.
  asio::awaitable<void> sleep_until(SteadyClock::time_point when) {
    timer_.expires_at(when);
    waker_->arm([this] { timer_.cancel(); });
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waker_->disarm();
  }

  void connect() {
    stopping_ = false;
    Phase old = std::exchange(phase_, Idle{});
    if (auto* connected = std::get_if<Connected>(&old)) {
      connected->session->start_close();
      Session::discard(std::move(connected->session));
    }
    old = Idle{};  // a pending attempt is cancelled here

    auto headers = options_.headers ? options_.headers() : Expected<std::vector<Header>>(std::vector<Header>{});
    if (!headers) {
      report(status::auth_error(headers.error()));
      return;
    }
    auto target = transport::ws_target(transport::ws_url(options_.server_url));
    if (!target) {
      report(status::bad_address(options_.server_url));
      return;
    }
    auto state = std::make_shared<AttemptState>();
    fault::spawn(waker_->strand(),
                 run_attempt(state, options_.bridge_core, options_.preparations, std::move(*target),
                             std::move(*headers), options_.connector, options_.connect_timeout_ms, waker_),
                 state->cancel.slot());
    phase_ = Connecting{PendingAttempt(std::move(state))};
    report(status::fixed(StatusKind::connecting));
  }

  void disconnect() {
    stopping_ = true;
    attempt_ = 0;
    options_.bridge_core->clear_auto_approve();
    if (auto* connected = std::get_if<Connected>(&phase_)) {
      connected->session->start_close();
    } else if (std::holds_alternative<Connecting>(phase_)) {
      phase_ = Idle{};
      report(status::fixed(StatusKind::closed));
    } else {
      phase_ = Idle{};
    }
  }

  void opened(WsStream stream) {
    const BridgeCore& core = *options_.bridge_core;
    const json hello = frames::hello(options_.folder_device_id, options_.label, platform::folder_name_of(core.root()),
                                     options_.host_id, connection::process_instance_id(), core.capabilities());
    auto home = stream.get_executor();
    phase_ = Connected{std::make_unique<Session>(std::move(stream), print(hello), options_.ping_interval_ms,
                                                 options_.idle_timeout_ms, timings_, &core.gate().pool()),
                       std::move(home)};
  }

  void on_frame(json frame) {
    std::visit([&](const auto& incoming) { handle(frame, incoming); }, frames::classify(frame));
  }

  void handle(const json&, const frames::Ready&) {
    attempt_ = 0;
    const BridgeCore& core = *options_.bridge_core;
    report(status::connected(platform::folder_name_of(core.root())));
    const auto caps = core.capabilities();
    if (std::find(caps.begin(), caps.end(), "browser") != caps.end())
      send_if_open(frames::browser_control(core.browser_user_control()));
  }

  void handle(const json&, const frames::Error& error) { report(status::server_error(error.message)); }

  void handle(const json&, const frames::NoticeFrame& notice) {
    if (notice.notice && options_.on_notice) options_.on_notice(*notice.notice);
  }

  void handle(json& frame, const frames::Exec&) {
    const std::uint64_t start = options_.clock();
    std::optional<json> req_id;
    if (const auto it = frame.find("reqId"); it != frame.end()) req_id = *it;
    // The frame is not needed after this: its content moves into the request.
    BridgeMsg request = BridgeMsg::from_json(std::move(frame));
    if (auto refusal = guard_.check(request, options_.clock())) {
      const std::uint64_t duration = elapsed_since(start, options_.clock());
      std::string text = result_frame(req_id, duration, *refusal);
      send_result(ResultItem{std::move(req_id), duration, std::move(text)});
      return;
    }
    // On the actor's strand: its answer comes back there, and hands its result over in place.
    // Nothing of it runs here: even a read of a file already open can be held by another party.
    fault::spawn(waker_->strand(), run_request(options_.bridge_core, std::move(request), std::move(req_id),
                                               options_.clock, start, results_, waker_));
  }

  void handle(const json&, const frames::Other&) {}

  // A request too large to take is answered with the size error when its id could be read; the
  // session then closes with 1009.
  void on_oversized(const OversizedMessage& message) {
    if (!message.type || *message.type != "bridge_exec" || !message.req_id) return;
    const auto refusal = BridgeResult::failure(connection::oversized_request_text(Session::kMessageLimit));
    send_result(ResultItem{message.req_id, 0, result_frame(message.req_id, 0, refusal)});
  }

  void on_close(std::uint16_t code, const std::string& reason) {
    phase_ = Idle{};
    if (stopping_) {
      report(status::fixed(StatusKind::closed));
      return;
    }
    if (options_.should_reconnect && !options_.should_reconnect()) {
      report(status::fixed(StatusKind::idle));
      return;
    }
    std::uint64_t wait = 0;
    const auto auth = code == constants::kPolicyClose ? constants::parse_auth_close(reason) : std::nullopt;
    if (auth) {
      report(status::auth_close(*auth));
      wait = options_.auth_retry_ms;
    } else if (code == constants::kPolicyClose && reason == constants::kDeviceConflict) {
      report(status::fixed(StatusKind::device_conflict));
      wait = options_.max_backoff_ms;
    } else {
      report(status::fixed(StatusKind::reconnecting));
      wait = connection::backoff_delay(attempt_, options_.base_backoff_ms, options_.max_backoff_ms, options_.random());
      if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
    }
    phase_ = Backoff{timeout::deadline_after(wait)};
    if (options_.on_backoff) options_.on_backoff(wait);
  }

  Session* open_session() {
    auto* connected = std::get_if<Connected>(&phase_);
    return connected && !connected->session->closing() ? connected->session.get() : nullptr;
  }

  void send_if_open(const json& frame) {
    if (auto* session = open_session()) session->send(frame);
  }

  // A result frame that would not fit the outbox is replaced by a failure for that request, so
  // that one oversized answer neither ends the session nor drops the results queued before it.
  void send_result(ResultItem item) {
    Session* session = open_session();
    if (!session) return;
    std::string text = std::move(item.frame);
    if (session->outbox().queued_bytes() + text.size() > Outbox::kLimit) {
      const auto failure = BridgeResult::failure(connection::oversized_result_text(text.size()));
      text = result_frame(item.req_id, item.duration_ms, failure);
    }
    session->queue(WsMessage::text(std::move(text)));
  }

  void report(const Status& status) {
    if (options_.on_status) options_.on_status(status);
  }

  ConnectionOptions options_;
  SessionTimings timings_;
  Channel<Cmd> commands_;
  Channel<ResultItem> results_;
  std::shared_ptr<Waker> waker_;
  asio::steady_timer timer_{waker_->strand()};
  RequestGuard guard_;
  Phase phase_ = Idle{};
  std::uint32_t attempt_ = 0;
  bool stopping_ = false;
};

asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor) { co_await actor->run(); }

}  // namespace

struct BridgeConnection::Link {
  Channel<Cmd> commands;
  std::shared_ptr<Waker> waker;

  void post(Cmd cmd) {
    if (commands.send(cmd)) waker->wake();
  }
};

BridgeConnection BridgeConnection::create(ConnectionOptions options, asio::any_io_executor executor,
                                          SessionTimings session_timings) {
  auto link = std::make_shared<Link>(Link{Channel<Cmd>(), std::make_shared<Waker>(asio::make_strand(executor))});
  auto actor = std::make_unique<Actor>(std::move(options), session_timings, link->commands, link->waker);
  fault::spawn(link->waker->strand(), run_actor(std::move(actor)));
  return BridgeConnection(std::move(link));
}

BridgeConnection& BridgeConnection::operator=(BridgeConnection&& other) noexcept {
  if (this != &other) {
    close();
    link_ = std::move(other.link_);
  }
  return *this;
}

BridgeConnection::~BridgeConnection() { close(); }

void BridgeConnection::close() {
  if (!link_) return;
  link_->commands.close();
  link_->waker->wake();
  link_.reset();
}

void BridgeConnection::connect() const { link_->post(Cmd{Cmd::Kind::connect}); }
void BridgeConnection::disconnect() const { link_->post(Cmd{Cmd::Kind::disconnect}); }
void BridgeConnection::notify_browser_control(bool user) const { link_->post(Cmd{Cmd::Kind::browser_control, user}); }

namespace connection {

double system_random() {
  std::uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return 1.0;
  return std::ldexp(static_cast<double>(value), -32);
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t backoff_delay(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t max_ms, double random) {
  const double base = static_cast<double>(base_ms);
  const double cap = std::max(base, static_cast<double>(max_ms));
  const double d = std::min(cap, base * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(attempt, 30))));
  const double h = d * 0.5;
  const double r = std::isnan(random) ? 1.0 : std::clamp(random, 0.0, 1.0);
  const double x = h + h * r;
  double rounded = std::floor(x);
  if (x - rounded >= 0.5) rounded += 1.0;
  if (!(rounded > 0.0)) return 0;
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string oversized_result_text(std::uint64_t frame_bytes) {
  return "결과가 너무 커서 보내지 못했습니다 (" + std::to_string(frame_bytes) + " 바이트)";
}

std::string oversized_request_text(std::uint64_t limit_bytes) {
  return "요청이 너무 커서 받지 못했습니다 (" + std::to_string(limit_bytes) + " 바이트 한도)";
}

}  // namespace connection
}  // namespace qvn
