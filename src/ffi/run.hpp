#pragma once
// Starting a host: the checks, the process-wide hooks, the command and event queues, the thread
// that hands events to the listener ("qvn-ffi-events"), the registry entry and the thread that
// runs the host ("qvn-ffi-host"), which reports the host's end as the last event, `exited`.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "ffi/event_queue.hpp"
#include "ffi/host_listener.hpp"
#include "ffi/records.hpp"
#include "host/event.hpp"
#include "host/serve.hpp"

namespace qvn::ffi::run {

// The exit code of a host that was stopped after an internal fault.
inline constexpr int kAbortedExit = 101;

// Whether the process environment holds the development key variable QVN_COMPANION_API_KEY
// (its name exactly; any value, the empty one included).
bool key_in_env();

// Why a host may not start with this key: the development key variable still in the
// environment, else an empty key; nothing when it may.
std::optional<HostStartError> check(std::string_view key);

// Installs the library's fault hook, stopping every registered host; once per process.
void install_panic_hook();

// The user's home folder from the operating system (HOME when set and not empty, else the
// password database); absent when there is none or it is not valid UTF-8.
std::optional<std::string> home_folder();

// Where a host's emitter sends: the sending end of its event queue until the host thread takes
// it out at the host's very end. The lock is held for one send or for taking the end out.
class EventSlot {
 public:
  explicit EventSlot(EventSender sender) : sender_(std::move(sender)) {}

  // Sends the event while the slot holds the sending end; drops it otherwise, and when the
  // event thread is gone.
  void send_through(HostEvent event);
  // Takes the sending end out, leaving the slot empty.
  std::optional<EventSender> take();

 private:
  std::mutex mutex_;
  std::optional<EventSender> sender_;
};

// The host's emitter over the slot: each event goes on as the `HostEvent` of the same kind;
// `flush` returns at once.
Emit emitter(std::shared_ptr<EventSlot> slot);

// Starts a detached thread with that name whose escaping exception is a fault reported at
// `where`; false when no thread could be started.
using ThreadStart =
    std::function<bool(const char* name, std::function<void()> entry, std::source_location where)>;
bool start_thread(const char* name, std::function<void()> entry, std::source_location where);

// Starts a host that runs `serve` on its host thread, with the key as its first command; gives
// its command sender. Fails with ThreadFailed, leaving nothing behind, when a thread cannot be
// started. Without a home folder the host reports `instance_lock_failed` and ends with 3.
Expected<serve::Tx, HostStartError> start_with(serve::ServeFn serve, HostConfig config, std::string key,
                                               std::shared_ptr<HostListener> listener,
                                               std::optional<std::string> home,
                                               const ThreadStart& threads = start_thread);

// The whole start: the checks (a refused start releases the listener before returning and
// installs nothing), the fault and close-on-exec hooks, the home folder, then `start_with`.
Expected<serve::Tx, HostStartError> start(serve::ServeFn serve, HostConfig config, std::string key,
                                          std::shared_ptr<HostListener> listener,
                                          const ThreadStart& threads = start_thread);

}  // namespace qvn::ffi::run
