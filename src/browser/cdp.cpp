#include "browser/cdp.hpp"

#include <array>
#include <cmath>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/fault.hpp"
#include "base/json.hpp"
#include "base/timeout.hpp"
#include "base/utf.hpp"
#include "browser/js_value.hpp"
#include "core/js/js_json.hpp"

namespace qvn {

namespace asio = boost::asio;
using boost::system::error_code;
using Value = nlohmann::json;

namespace {

constexpr const char* kLost = "브라우저 연결이 끊어졌습니다";
constexpr const char* kClosedHere = "브라우저 연결을 닫았습니다";
constexpr const char* kNotOpen = "브라우저 연결이 닫혀 있습니다";
// How much of a message over the limit is kept to learn which command it answers.
constexpr std::size_t kKeptPrefix = 64;

// One outgoing message: a command's text, or the end of what this side writes.
struct Outgoing {
  std::optional<std::string> text;  // nothing: close the pipe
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

// The sender of the command with this id, taken out of the pending table; nothing when no command
// waits for it (answered, timed out or never sent).
std::optional<OneShot<CdpOutcome>::Sender> take_pending(cdp::Shared& shared, std::uint64_t id) {
  std::lock_guard lock(shared.mutex);
  const auto it = shared.pending.find(id);
  if (it == shared.pending.end()) return std::nullopt;
  auto sender = std::move(it->second);
  shared.pending.erase(it);
  shared.pending_sessions.erase(id);
  return sender;
}

// Ends the commands still waiting in a session that detached.
void fail_session(cdp::Shared& shared, const std::string& session) {
  std::vector<OneShot<CdpOutcome>::Sender> ended;
  {
    std::lock_guard lock(shared.mutex);
    for (auto it = shared.pending_sessions.begin(); it != shared.pending_sessions.end();) {
      if (it->second != session) {
        ++it;
        continue;
      }
      if (auto found = shared.pending.find(it->first); found != shared.pending.end()) {
        ended.push_back(std::move(found->second));
        shared.pending.erase(found);
      }
      it = shared.pending_sessions.erase(it);
    }
  }
  for (auto& sender : ended) sender.send(unexpected(std::string(cdp::kSessionGone)));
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
  if (event.method == "Target.detachedFromTarget") {
    const auto gone = event.params.find("sessionId");
    if (gone != event.params.end() && gone->is_string()) fail_session(shared, gone->get<std::string>());
  }
  events.send(std::move(event));
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------------

namespace cdp {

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
    auto sender = take_pending(shared, *number);
    if (sender) sender->send(reply_outcome(message));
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
    shared.pending_sessions.clear();
    waiters.swap(shared.waiters);
  }
  for (auto& [id, sender] : pending) sender.send(unexpected(text));
  // A wait for an event that can no longer come ends now, not at its time limit.
  for (auto& w : waiters) w.sender.send(unexpected(CdpWaitError{false, text}));
}

Expected<PipePair, std::error_code> make_pipes() {
  // Socket pairs rather than pipes: this side's writes then never raise SIGPIPE when the
  // browser has gone (each send says so), and the browser reads and writes them as it would
  // pipes.
  const auto make_pair = [](UniqueFd& ours, UniqueFd& theirs) -> std::error_code {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {errno, std::system_category()};
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
    return {};
  };
  PipePair pair;
  if (const auto ec = make_pair(pair.ours.to_browser, pair.browser_reads)) return unexpected(ec);
  if (const auto ec = make_pair(pair.ours.from_browser, pair.browser_writes)) return unexpected(ec);
  return pair;
}

std::optional<std::uint64_t> leading_id(std::string_view prefix) {
  constexpr std::string_view kHead = "{\"id\":";
  if (!prefix.starts_with(kHead)) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t i = kHead.size();
  const std::size_t first = i;
  for (; i < prefix.size() && prefix[i] >= '0' && prefix[i] <= '9'; ++i) {
    if (i - first >= 19) return std::nullopt;  // beyond what the counter reaches
    id = id * 10 + static_cast<std::uint64_t>(prefix[i] - '0');
  }
  if (i == first || i == prefix.size() || prefix[i] != ',') return std::nullopt;
  return id;
}

}  // namespace cdp

// ---- the connection's tasks --------------------------------------------------------------------

// The pipes and the queues, owned by the reader and writer tasks and the client.
struct CdpClient::Link {
  Link(const asio::any_io_executor& executor, std::uint64_t max)
      : strand(asio::make_strand(executor)), reader(strand), writer(strand), max_message(max) {}
  asio::any_io_executor strand;
  asio::local::stream_protocol::socket reader;
  asio::local::stream_protocol::socket writer;
  std::uint64_t max_message;
  Channel<Outgoing> outgoing;
  Channel<CdpEvent> events;
};

namespace {

void dispatch_text(cdp::Shared& shared, Channel<CdpEvent>& events, std::string_view text) {
  if (utf::is_valid_utf8(text)) {
    cdp::dispatch(shared, events, text);
  } else {
    cdp::dispatch(shared, events, utf::sanitize_utf8(text));
  }
}

// A message cut off at the limit: the command it answers fails, an event is dropped.
void refuse_oversized(cdp::Shared& shared, std::string_view prefix) {
  const auto id = cdp::leading_id(prefix);
  if (!id) return;
  auto sender = take_pending(shared, *id);
  if (sender) sender->send(unexpected(std::string(kCdpTooLarge)));
}

// Splits the byte stream at NUL bytes. A message longer than the limit is not kept: only its
// first bytes are, until its end is seen.
class Framer {
 public:
  explicit Framer(std::uint64_t max) : max_(max) {}

  template <class OnMessage, class OnOversized>
  void feed(std::string_view bytes, OnMessage&& on_message, OnOversized&& on_oversized) {
    while (!bytes.empty()) {
      const auto nul = bytes.find('\0');
      const std::string_view piece = bytes.substr(0, nul);
      if (skipping_) {
        if (prefix_.size() < kKeptPrefix) prefix_.append(piece.substr(0, kKeptPrefix - prefix_.size()));
      } else if (partial_.size() + piece.size() > max_) {
        skipping_ = true;
        prefix_ = partial_.substr(0, kKeptPrefix);
        if (prefix_.size() < kKeptPrefix) prefix_.append(piece.substr(0, kKeptPrefix - prefix_.size()));
        std::string().swap(partial_);
      } else if (nul != std::string_view::npos && partial_.empty()) {
        on_message(piece);  // read where it lies
      } else {
        partial_.append(piece);
      }
      if (nul == std::string_view::npos) return;
      if (skipping_) {
        on_oversized(std::string_view(prefix_));
        skipping_ = false;
        prefix_.clear();
      } else if (!partial_.empty()) {
        on_message(std::string_view(partial_));
        std::string().swap(partial_);
      }
      bytes.remove_prefix(nul + 1);
    }
  }

 private:
  std::uint64_t max_;
  std::string partial_;
  std::string prefix_;
  bool skipping_ = false;
};

asio::awaitable<void> read_loop(std::shared_ptr<CdpClient::Link> link, std::shared_ptr<cdp::Shared> shared) {
  auto& events = link->events;
  Framer framer(link->max_message);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    auto [ec, n] = co_await link->reader.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    framer.feed(
        std::string_view(chunk.data(), n), [&](std::string_view text) { dispatch_text(*shared, events, text); },
        [&](std::string_view prefix) { refuse_oversized(*shared, prefix); });
    // A large message is arriving: read it in larger pieces.
    if (n == chunk.size() && chunk.size() < (1u << 22)) chunk.resize(chunk.size() * 2);
  }
  cdp::fail_all(*shared, kLost);
  events.close();
  link->outgoing.close();  // the writer ends once it has drained what was queued
}

asio::awaitable<void> write_loop(std::shared_ptr<CdpClient::Link> link, std::shared_ptr<cdp::Shared> shared) {
  static constexpr char kEnd = '\0';
  for (;;) {
    auto message = co_await link->outgoing.receive();
    if (!message) co_return;
    if (!message->text) {
      error_code ignored;
      link->writer.close(ignored);
      co_return;
    }
    const std::array<asio::const_buffer, 2> frame{asio::buffer(*message->text), asio::buffer(&kEnd, 1)};
    auto [ec, n] = co_await asio::async_write(link->writer, frame, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      cdp::fail_all(*shared, kLost);
      co_return;
    }
  }
}

}  // namespace

// ---- the client --------------------------------------------------------------------------------

CdpClient::CdpClient(std::shared_ptr<cdp::Shared> shared, std::shared_ptr<Link> link)
    : shared_(std::move(shared)), link_(std::move(link)) {}

CdpClient::~CdpClient() {
  // Ends both tasks: the pipes close under the reader, the queue under the writer.
  // The event queue ends here and now: its receiver, which holds the queue while it waits,
  // must not outlive an executor that stops before the reader has seen the pipe close.
  link_->events.close();
  link_->outgoing.close();
  asio::post(link_->strand, [link = link_] {
    error_code ignored;
    link->reader.close(ignored);
    link->writer.close(ignored);
  });
}

Expected<CdpClient::Connected> CdpClient::open(CdpPipe pipe, const asio::any_io_executor& executor,
                                               std::uint64_t max_message) {
  auto link = std::make_shared<Link>(executor, max_message);
  error_code ec;
  link->reader.assign(asio::local::stream_protocol(), pipe.from_browser.release(), ec);
  if (!ec) link->writer.assign(asio::local::stream_protocol(), pipe.to_browser.release(), ec);
  if (ec) return unexpected(ec.message());
  auto shared = std::make_shared<cdp::Shared>();
  auto events = link->events;
  fault::spawn(link->strand, read_loop(link, shared));
  fault::spawn(link->strand, write_loop(link, shared));
  return Connected{std::shared_ptr<CdpClient>(new CdpClient(std::move(shared), std::move(link))), events};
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
    shared->pending_sessions.erase(id);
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
    if (session_id && !session_id->empty()) shared_->pending_sessions.emplace(id, *session_id);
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
