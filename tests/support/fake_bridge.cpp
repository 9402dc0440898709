#include "fake_bridge.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qvn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// Travels in the same queue as text, so a close goes out after the messages queued before it.
struct CloseCmd {
  std::uint16_t code;
  std::string reason;
};
using Outgoing = std::variant<std::string, CloseCmd>;

// One accepted WebSocket; used on the server's thread only.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}

  // A WebSocket stream allows one write at a time, so items wait in the outbox and a single
  // write_loop sends them in order.
  void queue(Outgoing item) {
    outbox.push_back(std::move(item));
    if (!writing) asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  // Holding the shared_ptr by value keeps the Peer alive until the loop ends.
  static asio::awaitable<void> write_loop(std::shared_ptr<Peer> self) {
    self->writing = true;
    while (!self->outbox.empty()) {
      // Moved into the coroutine's frame, because the buffer must stay valid until the write
      // completes.
      Outgoing item = std::move(self->outbox.front());
      self->outbox.pop_front();
      error_code ec;
      if (auto* text = std::get_if<std::string>(&item)) {
        self->ws.text(true);
        co_await self->ws.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        const auto& close = std::get<CloseCmd>(item);
        co_await self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close.code), close.reason),
                                      asio::redirect_error(asio::use_awaitable, ec));
      }
      // After a failed write the connection is of no more use, so the rest is discarded and the
      // loop ends.
      if (ec) self->outbox.clear();
    }
    self->writing = false;
  }

  // Cuts the TCP connection without a closing handshake and without waiting for the outbox. Errors
  // are ignored, since the other side may already be gone.
  void drop() {
    error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
  }

  websocket::stream<tcp::socket> ws;
  std::deque<Outgoing> outbox;
  bool writing = false;
};

}  // namespace

struct FakeBridge::State {
  // Declared first because the acceptor and the timer are built on it and must be destroyed before
  // it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::optional<std::string> api_key;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Upgrade upgrade = Upgrade::accept;
  unsigned refuse_status = 401;
  bool auto_ready = true;
  std::function<void(const json&)> result_observer;
  std::vector<Handshake> handshakes;
  std::vector<SessionRecord> sessions;
  std::vector<std::shared_ptr<Peer>> peers;          // server thread only
  std::vector<std::shared_ptr<tcp::socket>> hung;    // server thread only
  std::deque<json> results;                           // not yet taken
  bool paused = false;                                // server thread only
  // Set to the far end of time, so in practice a wait on it ends through the cancel in
  // resume_reading.
  asio::steady_timer resumed{io, asio::steady_timer::time_point::max()};

  // `f` runs with the mutex held and must not lock it again. Waiters are woken after the lock is
  // released, so they can take it at once.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // The predicate also runs under the lock, so it reads the fields directly and not through
  // methods such as session().
  template <class Pred>
  bool wait_for(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(this, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(State* self, tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string authorization(request[http::field::authorization]);
    Upgrade mode;
    unsigned status;
    bool authorized;
    {
      // The modes are copied in a short scope, so the mutex is not held across a co_await and one
      // request sees a consistent pair of mode and status.
      std::lock_guard lock(self->mutex);
      mode = self->upgrade;
      status = self->refuse_status;
      authorized = !self->api_key || authorization == "Bearer " + *self->api_key;
    }
    const bool accepted = mode == Upgrade::accept && authorized && websocket::is_upgrade(request);
    // Refused and hanging requests are recorded too, so wait_handshakes counts attempts while
    // wait_sessions counts WebSockets that opened.
    self->update([&] { self->handshakes.push_back(Handshake{authorization, accepted}); });
    if (mode == Upgrade::hang) {
      // Destroying the socket would close the connection; keeping it here leaves the client
      // waiting without an answer.
      self->hung.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      co_return;
    }
    if (!accepted) {
      // After set_upgrade(Upgrade::refuse, 503) the client gets 503. In accept mode a wrong key,
      // or a request that is no WebSocket upgrade, gets 401.
      http::response<http::string_body> response{
          static_cast<http::status>(mode == Upgrade::refuse ? status : 401), request.version()};
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
      socket.close(ec);
      co_return;
    }
    auto peer = std::make_shared<Peer>(std::move(socket));
    co_await peer->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::size_t index = 0;
    // Added before the session is announced, so a test that returns from wait_sessions can send at
    // once. Peers stay in this list after their connection ends.
    self->peers.push_back(peer);
    self->update([&] {
      // The size before the insertion is the new session's index: the first gets 0, the second 1.
      index = self->sessions.size();
      self->sessions.emplace_back();
    });
    co_await self->read_loop(peer, index);
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Peer> peer, std::size_t index) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      while (paused) co_await resumed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await peer->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // error::closed stands for a WebSocket closing handshake; a TCP connection that just
        // breaks gives another error and leaves client_closed as it was.
        const bool closed_by_client = ec == websocket::error::closed;
        const auto code = peer->ws.reason().code;
        update([&] {
          sessions[index].client_closed = sessions[index].client_closed || closed_by_client;
          // A close frame may carry no code, in which case close_code is left alone.
          if (closed_by_client && code != websocket::close_code::none) sessions[index].close_code = code;
          sessions[index].ended = true;
        });
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next frame would arrive glued to
      // this one.
      buffer.consume(buffer.size());
      on_frame(peer, index, std::move(text));
    }
  }

  void on_frame(const std::shared_ptr<Peer>& peer, std::size_t index, std::string text) {
    // With exceptions turned off, malformed text gives a discarded value, and such a frame is
    // dropped without a record.
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded()) return;
    // Anything without a string "type" gets an empty type; it is still recorded but triggers
    // nothing.
    const std::string type = frame.is_object() && frame.contains("type") && frame["type"].is_string()
                                 ? frame["type"].get<std::string>()
                                 : std::string();
    // Sent back byte for byte and not recorded, so frames_of("echo") finds nothing.
    if (type == "echo") {
      peer->queue(std::move(text));
      return;
    }
    // Copied under the lock but called after it is released, so the observer may itself use
    // methods that lock, such as session().
    std::function<void(const json&)> observer;
    bool ready = false;
    update([&] {
      auto& record = sessions[index];
      record.frames.push_back(frame);
      // Just the first hello of a session is kept and answered; later ones are merely recorded as
      // frames.
      if (type == "bridge_hello" && !record.hello) {
        record.hello = frame;
        ready = auto_ready;
      }
      if (type == "bridge_result") observer = result_observer;
    });
    if (ready) peer->queue(std::string(R"({"type":"bridge_ready"})"));
    if (observer) observer(frame);
    // Queued after the observer has run, so once next_result returns a frame, the observer is done
    // with it.
    if (type == "bridge_result") update([&] { results.push_back(frame); });
  }

  // Runs `f` with the latest peer on the server's thread.
  template <class F>
  void with_latest(F f) {
    // The peer is chosen when this handler runs, not when the test calls. With no session so far
    // the action is silently lost, so wait for one first.
    asio::post(io, [self = this, f = std::move(f)]() mutable {
      if (!self->peers.empty()) f(*self->peers.back());
    });
  }
};

FakeBridge::FakeBridge(std::optional<std::string> api_key) : state_(std::make_unique<State>()) {
  state_->api_key = std::move(api_key);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Spawned before the thread starts, since run() returns at once when there is no work. The
  // socket already listens, so clients can connect as soon as the constructor returns.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// Pending coroutines are destroyed with the io_context, which is the last member to go.
FakeBridge::~FakeBridge() {
  // stop makes run() return without finishing pending work, and the join makes sure the thread no
  // longer touches State when it is destroyed.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FakeBridge::port() const { return state_->acceptor.local_endpoint().port(); }
std::string FakeBridge::http_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeBridge::set_upgrade(Upgrade mode, unsigned status) {
  state_->update([&] {
    state_->upgrade = mode;
    state_->refuse_status = status;
  });
}

void FakeBridge::set_auto_ready(bool on) {
  state_->update([&] { state_->auto_ready = on; });
}

void FakeBridge::on_result(std::function<void(const json&)> observer) {
  state_->update([&] { state_->result_observer = std::move(observer); });
}

std::vector<FakeBridge::Handshake> FakeBridge::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::size_t FakeBridge::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

FakeBridge::SessionRecord FakeBridge::session(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->sessions.size()) throw std::out_of_range("no such fake bridge session");
  return state_->sessions[index];
}

void FakeBridge::send(const json& frame) { send_text(frame.dump()); }

void FakeBridge::send_exec(json fields) {
  // Replaces any "type" the caller put into the fields.
  fields["type"] = "bridge_exec";
  send(fields);
}

void FakeBridge::send_text(std::string text) {
  state_->with_latest([text = std::move(text)](Peer& peer) mutable { peer.queue(std::move(text)); });
}

void FakeBridge::close(std::uint16_t code, std::string reason) {
  state_->with_latest([code, reason = std::move(reason)](Peer& peer) mutable {
    peer.queue(CloseCmd{code, std::move(reason)});
  });
}

void FakeBridge::pause_reading() {
  // A read already under way still completes and its frame is handled; the loop then waits before
  // the next read, and incoming data piles up in the socket.
  asio::post(state_->io, [state = state_.get()] { state->paused = true; });
}

void FakeBridge::resume_reading() {
  asio::post(state_->io, [state = state_.get()] {
    // Cleared before the cancel, so that a woken read loop finds the flag down and does not go
    // back to waiting.
    state->paused = false;
    state->resumed.cancel();
  });
}

void FakeBridge::drop() {
  state_->with_latest([](Peer& peer) { peer.drop(); });
}

bool FakeBridge::wait_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait_for(limit, [&] { return state_->handshakes.size() >= count; });
}

bool FakeBridge::wait_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait_for(limit, [&] { return state_->sessions.size() >= count; });
}

bool FakeBridge::wait_hello(std::size_t index, std::chrono::milliseconds limit) const {
  // An index that does not exist yet keeps waiting here, whereas session() throws for it.
  return state_->wait_for(limit, [&] { return index < state_->sessions.size() && state_->sessions[index].hello; });
}

bool FakeBridge::wait_ended(std::size_t index, std::chrono::milliseconds limit) const {
  return state_->wait_for(limit, [&] { return index < state_->sessions.size() && state_->sessions[index].ended; });
}

std::optional<json> FakeBridge::next_result(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Results are handed out in order of arrival and each one once, whichever session sent it.
  if (!state_->changed.wait_for(lock, limit, [&] { return !state_->results.empty(); })) return std::nullopt;
  json out = std::move(state_->results.front());
  state_->results.pop_front();
  return out;
}

std::vector<json> FakeBridge::frames_of(std::string_view type) const {
  std::lock_guard lock(state_->mutex);
  std::vector<json> out;
  // Ordered by session first and by arrival within each session, so frames of overlapping sessions
  // are not in overall time order.
  for (const auto& record : state_->sessions)
    for (const auto& frame : record.frames)
      if (frame.value("type", std::string()) == type) out.push_back(frame);
  return out;
}

}  // namespace qvn::test
