/*
 * Counts notifications in an epoch and parks waiting coroutines beside it under one mutex, so a
 * wait's comparison and its parking form one step that no notification can split.
 */
#include "base/notify.hpp"

#include "base/wait_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace qvn {

struct Notify::State {
  mutable std::mutex mutex;
  std::uint64_t epoch = 0;
  detail::WaitQueue<std::uint64_t> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

std::uint64_t Notify::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

void Notify::notify_all() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t now = ++state_->epoch;
  auto waiters = state_->waiters.take_all();
  // The handlers now belong to the local vector, so completing them needs no lock.
  lock.unlock();
  for (auto& w : waiters) detail::complete_later(std::move(w), {}, now);
}

boost::asio::awaitable<std::uint64_t> Notify::wait(std::uint64_t seen) {
  auto initiate = [state = state_, seen](auto handler) {
    std::unique_lock lock(state->mutex);
    // Tests for a difference, not an order: with seen 3 and epoch 5 the wait completes with 5.
    if (state->epoch != seen) {
      const std::uint64_t now = state->epoch;
      lock.unlock();
      detail::complete_later(std::move(handler), {}, now);
      return;
    }
    detail::park(state, std::move(handler));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, std::uint64_t)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace qvn
