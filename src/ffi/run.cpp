/*
 * Brings a host up on two detached threads and carries its events to the listener. start checks
 * the key, installs the hooks and finds the home folder; start_with then builds both queues,
 * starts the event thread, registers the host and starts the host thread. Events travel from the
 * emitter through the shared EventSlot into the queue, which the event thread drains. At its end
 * the host thread unregisters, takes the sending end out of the slot and sends `exited`; the
 * release of that end lets the event thread finish.
 */
#include "ffi/run.hpp"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/utf.hpp"
#include "ffi/cloexec.hpp"
#include "ffi/panic.hpp"
#include "ffi/registry.hpp"
#include "host/host.hpp"

namespace qvn::ffi::run {
namespace {

constexpr const char* kDevKeyVariable = "QVN_COMPANION_API_KEY";
constexpr int kNoLockExit = 3;

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// Hands every event to the listener, in order, until the host's sending end is gone and the
// queue is empty. Owned by the event thread: when it ends, the queue's receiving end and the
// listener go with it.
struct EventsThread {
  EventReceiver events;
  std::shared_ptr<HostListener> listener;

  void deliver() {
    while (auto event = events.receive()) listener->onEvent(std::move(*event));
  }
};

// What the host thread owns.
struct HostThread {
  serve::ServeFn serve;
  std::string server;
  std::optional<std::string> home;
  bool browser = false;
  Emit emit;
  serve::Tx tx;
  std::optional<serve::Rx> rx;
  std::shared_ptr<std::atomic<bool>> aborted;
  std::shared_ptr<EventSlot> slot;
  std::uint64_t id = 0;

  // The host's life up to its exit code; the command queue's receiving end is gone afterwards.
  int serve_or_refuse() {
    if (!home) {
      rx.reset();
      emit.emit(event::status_global(event::kInstanceLockFailedText, "instance_lock_failed"));
      return kNoLockExit;
    }
    return serve(serve::ServeArgs{server, *home, host::env_snapshot(), browser, emit, tx, std::move(*rx)});
  }

  void run(std::source_location where) {
    // Stays 101 when serve throws, so a faulted host reports the same code as an aborted one.
    int code = kAbortedExit;
    try {
      code = serve_or_refuse();
    } catch (...) {
      // A fault of the host itself still ends the host in order: the hook stops every host and
      // the application learns of this one's end like of any other.
      fault::report(fault::Fault{fault::describe(std::current_exception()), where});
    }
    // Read after serve has ended, so an abort during the run outweighs the host's own code: a
    // serve that returns 0 with the flag set is reported as 101.
    const bool was_aborted = aborted->load();
    registry::unregister(id);
    // Taking the end empties the slot, so an event emitted later through a leftover copy of the
    // emitter is dropped and `exited` stays last.
    if (auto sender = slot->take()) sender->send(host_event::exited{was_aborted ? kAbortedExit : code});
  }
};

}  // namespace

bool key_in_env() { return std::getenv(kDevKeyVariable) != nullptr; }

std::optional<HostStartError> check(std::string_view key) {
  if (key_in_env()) return HostStartError::KeyInEnvironment;
  if (key.empty()) return HostStartError::ApiKeyRequired;
  return std::nullopt;
}

void install_panic_hook() { panic::install(registry::abort_all); }

std::optional<std::string> home_folder() {
  std::optional<std::string> home;
  if (const char* value = std::getenv("HOME"); value && *value)
    home = value;
  else
    home = passwd_home();
  // A HOME with invalid UTF-8 gives nothing; the password database is asked only when HOME is
  // unset or empty.
  if (!home || home->empty() || !utf::is_valid_utf8(*home)) return std::nullopt;
  return home;
}

void EventSlot::send_through(HostEvent event) {
  std::lock_guard lock(mutex_);
  if (sender_) sender_->send(std::move(event));
}

std::optional<EventSender> EventSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<EventSender> sender = std::move(sender_);
  // A moved-from optional still counts as engaged; without the reset, send_through would use the
  // emptied sender.
  sender_.reset();
  return sender;
}

Emit emitter(std::shared_ptr<EventSlot> slot) {
  return Emit(
      [slot = std::move(slot)](Event event) {
        slot->send_through(std::visit([](auto&& kind) { return HostEvent(std::move(kind)); }, std::move(event)));
      },
      [](std::chrono::milliseconds) {});
}

// The name is held as a bare pointer and read on the new thread, so it must outlive the call, as a
// literal does. Linux takes at most 15 characters; "qvn-ffi-events" has 14.
bool start_thread(const char* name, std::function<void()> entry, std::source_location where) {
  auto thread = fault::try_spawn_thread(
      [name, entry = std::move(entry)] {
        ::pthread_setname_np(::pthread_self(), name);
        entry();
      },
      where);
  if (thread) thread->detach();
  return thread.has_value();
}

Expected<serve::Tx, HostStartError> start_with(serve::ServeFn serve, HostConfig config, std::string key,
                                               std::shared_ptr<HostListener> listener,
                                               std::optional<std::string> home, const ThreadStart& threads) {
  auto [tx, rx] = serve::channel();
  // Queued before either thread exists, so the key precedes every other command, even an abort.
  tx.send(host_command::SetKey{std::move(key)});

  auto [sender, receiver] = event_queue();
  auto events = std::make_shared<EventsThread>(EventsThread{std::move(receiver), std::move(listener)});
  if (!threads("qvn-ffi-events", [events = std::move(events)] { events->deliver(); },
               std::source_location::current()))
    return unexpected(HostStartError::ThreadFailed);

  auto slot = std::make_shared<EventSlot>(std::move(sender));
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = registry::next_id();
  // Registered before the thread starts: a host that ended at once would otherwise unregister
  // first and leave a stale entry behind.
  registry::add(registry::Entry{tx, aborted, id});

  const auto where = std::source_location::current();
  // Braced fields are initialised left to right, so emitter(slot) copies the pointer before the
  // later field moves it.
  auto host = std::make_shared<HostThread>(HostThread{std::move(serve), std::move(config.server), std::move(home),
                                                      config.browserEnabled, emitter(slot), tx, std::move(rx),
                                                      std::move(aborted), std::move(slot), id});
  if (!threads("qvn-ffi-host", [host = std::move(host), where] { host->run(where); }, where)) {
    registry::unregister(id);
    return unexpected(HostStartError::ThreadFailed);
  }
  return tx;
}

Expected<serve::Tx, HostStartError> start(serve::ServeFn serve, HostConfig config, std::string key,
                                          std::shared_ptr<HostListener> listener, const ThreadStart& threads) {
  if (const auto refused = check(key)) {
    // A by-value parameter may live until the caller's full expression ends, so the listener is
    // released explicitly.
    listener.reset();
    return unexpected(*refused);
  }
  install_panic_hook();
  cloexec::install();
  return start_with(std::move(serve), std::move(config), std::move(key), std::move(listener), home_folder(),
                    threads);
}

}  // namespace qvn::ffi::run
