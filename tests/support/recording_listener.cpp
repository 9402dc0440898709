/*
 * Collects events from whichever threads deliver them and wakes the tests that wait for them. The
 * event and the thread's name are appended under one lock, so the same index in both lists means
 * the same delivery. The getters return copies, and the waits judge the whole list so far, not
 * only new events.
 */
#include "recording_listener.hpp"

#include <pthread.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace qvn::test {

void RecordingListener::onEvent(ffi::HostEvent event) {
  {
    std::lock_guard lock(mutex_);
    // With fail_at 2, events 0 and 1 are stored, the third throws unrecorded, and later ones are
    // stored again.
    if (fail_at_ && calls_++ == *fail_at_) throw std::runtime_error("listener refused the event");
    events_.push_back(std::move(event));
    threads_.push_back(this_thread_name());
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::vector<ffi::HostEvent> RecordingListener::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingListener::thread_names() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool RecordingListener::wait_for(const std::function<bool(const std::vector<ffi::HostEvent>&)>& done,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call this listener's own methods. It is tested
  // before the first wait, so events already stored count.
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

std::optional<int> RecordingListener::wait_exited(std::chrono::milliseconds limit) const {
  std::optional<int> code;
  wait_for(
      [&](const std::vector<ffi::HostEvent>& events) {
        for (const auto& e : events)
          if (const auto* end = std::get_if<host_event::exited>(&e)) code = end->code;
        return code.has_value();
      },
      limit);
  return code;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The condition is tested before the deadline, so even a limit of 0 tests it once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string this_thread_name() {
  // Linux limits a thread name to 16 bytes with its NUL; if the call fails, the zeroed buffer
  // gives an empty name.
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace qvn::test
