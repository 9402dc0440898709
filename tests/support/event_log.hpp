#pragma once
// A host emitter for tests: records every event, from any thread, and lets the test wait until
// the record satisfies a condition.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/event.hpp"

namespace qvn::test {

class EventLog {
 public:
  using Events = std::vector<Event>;
  static constexpr std::chrono::milliseconds kWait{10000};

  EventLog() : state_(std::make_shared<State>()) {}

  // An emitter that appends to this log; flush returns at once.
  Emit emitter() const;

  Events events() const;
  // Waits up to `limit` for `done(events)`; whether it came true.
  bool wait(const std::function<bool(const Events&)>& done, std::chrono::milliseconds limit = kWait) const;

  // The events of one kind, in order.
  template <class K>
  std::vector<K> of() const {
    return only<K>(events());
  }
  template <class K>
  static std::vector<K> only(const Events& events) {
    std::vector<K> out;
    for (const auto& e : events)
      if (const auto* k = std::get_if<K>(&e)) out.push_back(*k);
    return out;
  }
  // Waits until at least `count` events of kind K were emitted.
  template <class K>
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = kWait) const {
    return wait([count](const Events& e) { return only<K>(e).size() >= count; }, limit);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    Events events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qvn::test
