/*
 * Events go into a State that the log and its emitters share by pointer, so an emitter may outlive
 * its EventLog.
 */
#include "event_log.hpp"

namespace qvn::test {

Emit EventLog::emitter() const {
  return Emit(
      [state = state_](Event event) {
        {
          std::lock_guard lock(state->mutex);
          state->events.push_back(std::move(event));
        }
        state->changed.notify_all();
      },
      [](std::chrono::milliseconds) {});
}

EventLog::Events EventLog::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool EventLog::wait(const std::function<bool(const Events&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // `done` runs with the mutex held, so it must use its argument and not call events().
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->events); });
}

}  // namespace qvn::test
