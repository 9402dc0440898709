#pragma once
// A serve function for tests, in place of the host runtime: it emits scripted events, keeps
// every command it receives, and returns its exit code once told to stop (Shutdown,
// HandleDropped or Abort) — or at once, or by throwing, as scripted.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/event.hpp"
#include "host/serve.hpp"

namespace qvn::test {

// A command as text, e.g. "SetKey(k)", "Disconnect" (every folder), "Answer(7,1)".
std::string describe(const HostCommand& command);

// What a FakeServe does.
struct ServeScript {
  std::vector<Event> events;  // emitted first, in order
  bool until_stop = true;     // false: return right after the events
  bool throws = false;        // the serve function throws after the events
  int code = 0;
  // Runs on the serve function's own io_context before commands are read (to start a task).
  std::function<void(boost::asio::io_context&)> on_start;
};

class FakeServe {
 public:
  using Script = ServeScript;

  // What the serve function was given, apart from the queue ends.
  struct Seen {
    std::string server;
    std::string home;
    EnvPairs env;
    bool browser = false;
    std::string thread;  // the name of the thread it ran on
  };

  FakeServe() : FakeServe(Script{}) {}
  explicit FakeServe(Script script);

  serve::ServeFn fn() const;

  std::vector<std::string> commands() const;
  // Waits until `n` commands have arrived; false when they did not within the limit.
  bool wait_commands(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::optional<Seen> seen() const;
  // The emitter it was given, kept after it returned.
  std::optional<Emit> emitter() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvn::test
