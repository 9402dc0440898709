#pragma once
// Parked waiters of the asynchronous primitives (semaphore, channel, one-shot, notify).
//
// Every wait completes exactly once with `void(error_code, V)`: either the primitive hands the
// waiter its value, or a cancellation of the waiting operation withdraws it and it completes with
// `operation_aborted`. Completion always goes through the waiter's own executor and never while
// the primitive's lock is held, so a woken coroutine can use the primitive again at once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qvn::detail {

template <class V>
class WaitQueue {
 public:
  using Value = V;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, V)>;

  std::uint64_t push(Handler handler) {
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(handler)});
    return id;
  }

  std::optional<Handler> pop() {
    if (entries_.empty()) return std::nullopt;
    std::optional<Handler> h(std::move(entries_.front().handler));
    entries_.pop_front();
    return h;
  }

  // Removes the waiter with this id; nothing when it was already woken.
  std::optional<Handler> withdraw(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        std::optional<Handler> h(std::move(it->handler));
        entries_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }

  std::vector<Handler> take_all() {
    std::vector<Handler> all;
    all.reserve(entries_.size());
    for (auto& e : entries_) all.push_back(std::move(e.handler));
    entries_.clear();
    return all;
  }

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    Handler handler;
  };
  // A list, so that removing one waiter never moves the others: a handler is only ever
  // move-constructed, never move-assigned (assignment would wrap it a second time).
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Completes a waiter through its associated executor, never inline.
template <class Handler, class V>
void complete_later(Handler handler, boost::system::error_code ec, V value) {
  namespace asio = boost::asio;
  const auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never,
                               asio::execution::relationship.fork);
  ex.execute([h = std::move(handler), ec, v = std::move(value)]() mutable { std::move(h)(ec, std::move(v)); });
}

// Parks a raw completion handler in `state->waiters` and lets a cancellation of the waiting
// operation withdraw it. The caller holds `state->mutex`. The cancellation handler keeps only a
// weak reference, so it is harmless after the waiter was woken or the primitive is gone.
template <class State, class RawHandler>
void park(const std::shared_ptr<State>& state, RawHandler&& handler) {
  using Queue = decltype(state->waiters);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = state->waiters.push(typename Queue::Handler(std::forward<RawHandler>(handler)));
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    const auto s = weak.lock();
    if (!s) return;
    std::unique_lock lock(s->mutex);
    auto h = s->waiters.withdraw(id);
    lock.unlock();
    if (h) complete_later(std::move(*h), boost::asio::error::operation_aborted, typename Queue::Value{});
  });
}

}  // namespace qvn::detail
