/*
 * Counts permits in a State that the semaphore, its permits and its pending acquires share, so a
 * permit may outlive the semaphore. An acquire tries the count first, then looks again under the
 * lock and parks its handler if nothing is free. A release passes its permit to the waiter in
 * front, and raises the count only when nobody waits.
 */
#include "base/async_semaphore.hpp"

#include "base/wait_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace qvn {

struct AsyncSemaphore::State {
  explicit State(std::size_t n) : permits(n) {}

  mutable std::mutex mutex;
  std::size_t permits;
  bool closed = false;
  detail::WaitQueue<std::optional<Permit>> waiters;

  // Hands the permit to the first waiter, or puts it back.
  static void release(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    auto waiter = self->waiters.pop();
    if (!waiter) {
      ++self->permits;
      return;
    }
    // The count stays untouched on a hand-over: with one permit and one waiter it remains 0, so a
    // newcomer cannot overtake. Unlocking comes first because a Permit destroyed under the mutex
    // would lock it again in release and deadlock.
    lock.unlock();
    detail::complete_later(std::move(*waiter), {}, std::optional<Permit>(Permit(self)));
  }
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; overwriting state_ alone would lose it from the
    // count.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() noexcept {
  // Moving state_ out leaves it null, so a second release, or the destructor after it, returns
  // nothing twice.
  if (auto state = std::move(state_)) State::release(state);
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { close(); }

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  // A free permit is taken at once, without a round through the executor.
  if (auto free = try_acquire()) co_return std::move(free);
  auto initiate = [state = state_](auto handler) {
    // Both conditions are checked again because a release or close may have come since
    // try_acquire; parking regardless could leave the handler waiting beside a free permit.
    std::unique_lock lock(state->mutex);
    if (state->closed) {
      lock.unlock();
      detail::complete_later(std::move(handler), {}, std::optional<Permit>());
    } else if (state->permits > 0) {
      --state->permits;
      lock.unlock();
      detail::complete_later(std::move(handler), {}, std::optional<Permit>(Permit(state)));
    } else {
      detail::park(state, std::move(handler));
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, std::optional<Permit>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void AsyncSemaphore::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  // Taken under the same lock that sets closed, so a concurrent acquire is either in this list or
  // sees the flag.
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) detail::complete_later(std::move(w), {}, std::optional<Permit>());
}

bool AsyncSemaphore::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto permit = co_await sem_.acquire();
  co_return std::move(*permit);  // the mutex's own semaphore is never closed while it lives
}

}  // namespace qvn
