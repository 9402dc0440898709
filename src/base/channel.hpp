#pragma once
// An unbounded multi-producer queue for coroutines.
//
// `Channel` is a handle: copies share one queue. `send` never waits; after `close` it refuses
// (returns false) and keeps nothing. `receive` takes values in order; once the channel is closed
// and drained it yields nullopt. A value is handed straight to a waiting receiver, so a closed
// channel still delivers everything that was sent before the close. Thread-safe; a waiting
// receiver can be cancelled.

#include "base/wait_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qvn {

template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return false;
    auto waiter = state_->waiters.pop();
    if (!waiter) {
      state_->items.push_back(std::move(value));
      return true;
    }
    lock.unlock();
    detail::complete_later(std::move(*waiter), {}, std::optional<T>(std::move(value)));
    return true;
  }

  // The next value, or nullopt once closed and drained. Throws
  // boost::system::system_error(operation_aborted) when the waiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto initiate = [state = state_](auto handler) {
      std::unique_lock lock(state->mutex);
      if (!state->items.empty() || state->closed) {
        std::optional<T> value = take_front(*state);
        lock.unlock();
        detail::complete_later(std::move(handler), {}, std::move(value));
        return;
      }
      detail::park(state, std::move(handler));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, std::optional<T>)>(
        std::move(initiate), boost::asio::use_awaitable);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return take_front(*state_);
  }

  void close() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    auto waiters = state_->waiters.take_all();  // waiters exist only while the queue is empty
    lock.unlock();
    for (auto& w : waiters) detail::complete_later(std::move(w), {}, std::optional<T>());
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    detail::WaitQueue<std::optional<T>> waiters;
  };

  static std::optional<T> take_front(State& state) {
    if (state.items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state.items.front()));
    state.items.pop_front();
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace qvn
