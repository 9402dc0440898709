#pragma once
// A fake bridge service for tests: a WebSocket server on 127.0.0.1 (a random port) run by a
// thread of its own. It checks the Authorization header of every upgrade, records each session's
// hello and the frames it receives, answers the hello with "bridge_ready" (unless told not to),
// sends scripted frames, and closes a session with any code and reason or drops its connection.
// A text frame of type "echo" is sent back unchanged, for measuring a bare round trip.
//
// Every method may be called from any thread. The waits poll nothing: they sleep on a condition
// until the record they want arrives or their limit passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn::test {

class FakeBridge {
 public:
  // How the next upgrades are answered.
  enum class Upgrade {
    accept,  // 101, when the Authorization header is right
    refuse,  // the given HTTP status
    hang,    // the TCP connection stays open and the request is never answered
  };

  struct Handshake {
    std::string authorization;  // empty when absent
    bool accepted = false;
  };

  // What one session's client did.
  struct SessionRecord {
    std::optional<nlohmann::json> hello;
    std::vector<nlohmann::json> frames;  // every JSON frame received, the hello included
    bool client_closed = false;          // the client sent a Close frame
    std::optional<std::uint16_t> close_code;  // its code, when it had one
    bool ended = false;                  // the connection is gone
  };

  // `api_key`: upgrades must carry "Bearer " and this key; none accepts any header.
  explicit FakeBridge(std::optional<std::string> api_key = std::nullopt);
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", the address a connection is configured with.
  std::string http_url() const;

  void set_upgrade(Upgrade mode, unsigned status = 401);
  void set_auto_ready(bool on);
  // Called on the server's thread for every "bridge_result" frame, before it is recorded.
  void on_result(std::function<void(const nlohmann::json&)> observer);

  std::vector<Handshake> handshakes() const;
  std::size_t session_count() const;
  SessionRecord session(std::size_t index) const;

  // Frames to the latest session. `send_exec` adds `type` "bridge_exec" to the fields.
  void send(const nlohmann::json& frame);
  void send_exec(nlohmann::json fields);
  void send_text(std::string text);
  // Ends the latest session with a Close frame, or by closing its TCP connection at once.
  void close(std::uint16_t code, std::string reason);
  void drop();
  // Stops reading from every session (what the client sends piles up in the socket buffers),
  // and starts again.
  void pause_reading();
  void resume_reading();

  // Each waits up to `limit` and tells whether the condition came true.
  bool wait_handshakes(std::size_t count, std::chrono::milliseconds limit = kWait) const;
  bool wait_sessions(std::size_t count, std::chrono::milliseconds limit = kWait) const;
  bool wait_hello(std::size_t index, std::chrono::milliseconds limit = kWait) const;
  bool wait_ended(std::size_t index, std::chrono::milliseconds limit = kWait) const;
  // The next "bridge_result" frame not yet taken, of any session.
  std::optional<nlohmann::json> next_result(std::chrono::milliseconds limit = kWait);
  // Every frame of the given type received so far, in order, over all sessions.
  std::vector<nlohmann::json> frames_of(std::string_view type) const;

  static constexpr std::chrono::milliseconds kWait{5000};

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qvn::test
