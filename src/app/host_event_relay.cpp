/*
 * Queues each host event as a main-thread task that checks the port again before the target sees
 * it.
 */
#include "app/host_event_relay.hpp"

#include <utility>
#include <variant>

namespace qvn::app {

bool MainThreadPort::post(std::function<void()> task) {
  const std::lock_guard lock(mutex_);
  if (executor_ == nullptr) return false;
  executor_->post([self = shared_from_this(), task = std::move(task)] {
    // open() has released the lock before the task runs, so the task may itself call post or
    // close.
    if (self->open()) task();
  });
  return true;
}

void MainThreadPort::close() {
  const std::lock_guard lock(mutex_);
  executor_ = nullptr;
}

bool MainThreadPort::open() const {
  const std::lock_guard lock(mutex_);
  return executor_ != nullptr;
}

void HostEventRelay::onEvent(ffi::HostEvent event) noexcept {
  try {
    const auto port = port_.lock();
    if (!port) return;
    // Copies generation_ and target_ instead of capturing this, because the relay may be released
    // before the task runs.
    port->post([generation = generation_, target = target_, event = std::move(event)] {
      if (const auto* exited = std::get_if<host_event::exited>(&event)) {
        target->onExited(generation, exited->code);
      } else if (target->current() == generation) {
        target->onEvent(event);
      }
    });
  } catch (...) {
    // Dropping one event is better than ending every delivery of the host, its `exited` included.
  }
}

}  // namespace qvn::app
