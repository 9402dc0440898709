/*
 * Joins a sending and a receiving end through one shared state, whose mutex guards the deque and a
 * flag for each end. send appends an event and wakes the receiver, receive takes from the front,
 * and each end's destructor sets its flag so that the other end learns of it.
 */
#include "ffi/event_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qvn::ffi {

struct EventQueueState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<HostEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;

  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    arrived.notify_all();
  }

  void close_receiver() {
    // Declared before the lock, so it outlives it: the mutex is free again when the events'
    // destructors run.
    std::deque<HostEvent> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex);
    receiver_gone = true;
    dropped.swap(events);
  }
};

EventSender::~EventSender() {
  // Null after a move: a moved-from end must not close the queue that its successor still uses.
  if (state_) state_->close_sender();
}

bool EventSender::send(HostEvent event) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->events.push_back(std::move(event));
  }
  state_->arrived.notify_one();
  return true;
}

EventReceiver::~EventReceiver() {
  if (state_) state_->close_receiver();
}

std::optional<HostEvent> EventReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait(lock, [&] { return !state_->events.empty() || state_->sender_gone; });
  // Empty here means that the sender is gone; events still queued at that point are handed out
  // first.
  if (state_->events.empty()) return std::nullopt;
  std::optional<HostEvent> event(std::move(state_->events.front()));
  state_->events.pop_front();
  return event;
}

std::pair<EventSender, EventReceiver> event_queue() {
  auto state = std::make_shared<EventQueueState>();
  return {EventSender(state), EventReceiver(state)};
}

}  // namespace qvn::ffi
