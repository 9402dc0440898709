#pragma once
// A wake-up for coroutines that cannot be lost between a check and a wait.
//
// The notifier counts notifications in an epoch. A waiter reads the epoch, checks its condition,
// and then waits for the epoch to move past the value it read: a notification that came between
// the check and the wait is not missed, because the wait then completes at once.
//
//   auto seen = notify.epoch();
//   while (!ready()) seen = co_await notify.wait(seen);
//
// Thread-safe; a waiting coroutine can be cancelled.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qvn {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  std::uint64_t epoch() const;

  // Advances the epoch and wakes every waiter.
  void notify_all();

  // Completes once the epoch differs from `seen`, with the epoch it found. Throws
  // boost::system::system_error(operation_aborted) when the waiting coroutine is cancelled.
  boost::asio::awaitable<std::uint64_t> wait(std::uint64_t seen);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvn
