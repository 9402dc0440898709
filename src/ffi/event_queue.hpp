#pragma once
// The queue between a host and the thread that hands its events to the application: unbounded,
// one sending end and one receiving end (each move-only), and the receiver blocks. Dropping the
// sending end ends the queue once what is queued has been taken; dropping the receiving end makes
// every later send fail, so nothing piles up for a listener that is gone.

#include <memory>
#include <optional>
#include <utility>

#include "ffi/records.hpp"

namespace qvn::ffi {

class EventReceiver;
struct EventQueueState;

class EventSender {
 public:
  EventSender(EventSender&&) noexcept = default;
  ~EventSender();

  // Queues the event; false, dropping it, once the receiver is gone. Never blocks.
  bool send(HostEvent event) const;

 private:
  friend std::pair<EventSender, EventReceiver> event_queue();
  explicit EventSender(std::shared_ptr<EventQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<EventQueueState> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  // The next event in sending order, waiting for it; nullopt once the sender is gone and
  // everything it sent has been taken.
  std::optional<HostEvent> receive();

 private:
  friend std::pair<EventSender, EventReceiver> event_queue();
  explicit EventReceiver(std::shared_ptr<EventQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<EventQueueState> state_;
};

std::pair<EventSender, EventReceiver> event_queue();

}  // namespace qvn::ffi
