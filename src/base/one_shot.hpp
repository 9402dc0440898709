#pragma once
// A single value passed from one sender to one receiver.
//
// The sender is made with a fallback: if it is dropped without sending, the receiver completes
// with that fallback (for instance a refusal when the side that should answer went away), so a
// receiver never waits for an answer that cannot come. Thread-safe; a waiting receiver can be
// cancelled and wait again.

#include "base/wait_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qvn {

template <class T>
class OneShot {
  struct State {
    explicit State(T f) : fallback(std::move(f)) {}
    std::mutex mutex;
    std::optional<T> fallback;
    std::optional<T> value;
    bool sent = false;
    bool taken = false;
    bool receiver_alive = true;
    detail::WaitQueue<std::optional<T>> waiters;

    // Delivers `v` unless a value was delivered already; false when it was.
    bool deliver(T v) {
      std::unique_lock lock(mutex);
      if (sent) return false;
      sent = true;
      fallback.reset();
      if (auto waiter = waiters.pop()) {
        taken = true;
        lock.unlock();
        detail::complete_later(std::move(*waiter), {}, std::optional<T>(std::move(v)));
      } else {
        value = std::move(v);
      }
      return true;
    }
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // False when the receiver is gone (the value is dropped) or a value was already sent.
    bool send(T value) {
      auto state = std::move(state_);
      if (!state || !state->deliver(std::move(value))) return false;
      std::lock_guard lock(state->mutex);
      return state->receiver_alive;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() noexcept {
      auto state = std::move(state_);
      if (!state) return;
      std::unique_lock lock(state->mutex);
      if (state->sent) return;
      T fallback = std::move(*state->fallback);
      lock.unlock();
      state->deliver(std::move(fallback));
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }

    // The sent value, or the fallback once the sender is dropped. Yields one value: waiting
    // again after it was delivered throws std::logic_error. Throws
    // boost::system::system_error(operation_aborted) when the waiting coroutine is cancelled.
    boost::asio::awaitable<T> receive() {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->taken) throw std::logic_error("one-shot value already received");
      }
      auto initiate = [state = state_](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->value) {
          std::optional<T> value = std::move(state->value);
          state->value.reset();
          state->taken = true;
          lock.unlock();
          detail::complete_later(std::move(handler), {}, std::move(value));
          return;
        }
        detail::park(state, std::move(handler));
      };
      std::optional<T> got =
          co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                               void(boost::system::error_code, std::optional<T>)>(
              std::move(initiate), boost::asio::use_awaitable);
      co_return std::move(*got);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(T fallback) {
    auto state = std::make_shared<State>(std::move(fallback));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qvn
