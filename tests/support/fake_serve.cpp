/*
 * A test passes `fn()` to the code that wants a serve function and reads the records back through
 * the `FakeServe`. Both hold the same `State` by shared pointer, so either may outlive the other.
 * A call stores its arguments, emits the scripted events, then throws, returns, or runs an
 * io_context of its own that reads commands until one of them stops it. The mutex guards the
 * records, and the condition wakes `wait_commands` after each command.
 */
#include "fake_serve.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "recording_listener.hpp"

namespace qvn::test {
namespace asio = boost::asio;

namespace {

// Merges several lambdas into one visitor, so `std::visit` picks the lambda by the command's type.
// `describe` has no catch-all, so a new kind of command does not compile until it is given a text.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

bool is_stop(const HostCommand& command) {
  return std::holds_alternative<host_command::Shutdown>(command) ||
         std::holds_alternative<host_command::HandleDropped>(command) ||
         std::holds_alternative<host_command::Abort>(command);
}

}  // namespace

std::string describe(const HostCommand& command) {
  namespace c = host_command;
  return std::visit(
      Overload{
          [](const c::SetKey& x) { return "SetKey(" + x.key + ")"; },
          [](const c::Connect& x) { return "Connect(" + x.folder + ")"; },
          [](const c::Disconnect& x) { return x.folder ? "Disconnect(" + *x.folder + ")" : std::string("Disconnect"); },
          [](const c::Answer& x) {
            // The answer is written as its enumerator's number, so reordering that enum changes
            // the text tests compare with.
            return "Answer(" + std::to_string(x.id) + "," + std::to_string(static_cast<int>(x.answer)) + ")";
          },
          [](const c::ClearAutoApprove&) { return std::string("ClearAutoApprove"); },
          [](const c::BrowserUserControl& x) { return std::string(x.user ? "BrowserUserControl(1)" : "BrowserUserControl(0)"); },
          [](const c::StopBrowser&) { return std::string("StopBrowser"); },
          [](const c::Shutdown&) { return std::string("Shutdown"); },
          [](const c::HandleDropped&) { return std::string("HandleDropped"); },
          [](const c::Abort&) { return std::string("Abort"); },
      },
      command);
}

struct FakeServe::State {
  // Set once in the constructor, before `fn()` can be called, and read without the lock after
  // that.
  Script script;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> commands;
  std::optional<Seen> seen;
  std::optional<Emit> emit;

  void record(const HostCommand& command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(describe(command));
    }
    changed.notify_all();
  }

  asio::awaitable<void> read_until_stop(serve::Rx& rx) {
    // Ends when `receive` yields nothing or after a stop command. Messages that are not commands
    // are skipped.
    while (auto message = co_await rx.receive()) {
      const auto* command = std::get_if<msg::Command>(&*message);
      if (!command) continue;
      record(command->command);
      // Checked after recording, so the stop command itself is the last entry in `commands`;
      // whatever is queued behind it is not read.
      if (is_stop(command->command)) break;
    }
  }

  int serve(serve::ServeArgs args) {
    {
      // Stored before the first event goes out, so a test woken by an event already finds `seen()`
      // and `emitter()` filled.
      std::lock_guard lock(mutex);
      seen = Seen{args.server, args.home, args.env, args.browser, this_thread_name()};
      emit = args.emit;
    }
    for (const auto& event : script.events) args.emit.emit(event);
    // `throws` is looked at first and wins over `until_stop` and `code`.
    if (script.throws) throw std::runtime_error("serve function broke");
    if (!script.until_stop) return script.code;
    asio::io_context io;
    if (script.on_start) script.on_start(io);
    asio::co_spawn(io, read_until_stop(args.rx), asio::detached);
    // Returns once no work is left: the read loop must have ended, and so must whatever `on_start`
    // began. `args` lives in this frame, which keeps the queue end valid for the coroutine
    // meanwhile.
    io.run();
    return script.code;
  }
};

FakeServe::FakeServe(Script script) : state_(std::make_shared<State>()) { state_->script = std::move(script); }

serve::ServeFn FakeServe::fn() const {
  return [state = state_](serve::ServeArgs args) { return state->serve(std::move(args)); };
}

std::vector<std::string> FakeServe::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->commands;
}

bool FakeServe::wait_commands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before sleeping, so commands that arrived earlier count too.
  return state_->changed.wait_for(lock, limit, [&] { return state_->commands.size() >= n; });
}

std::optional<FakeServe::Seen> FakeServe::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::optional<Emit> FakeServe::emitter() const {
  std::lock_guard lock(state_->mutex);
  return state_->emit;
}

}  // namespace qvn::test
