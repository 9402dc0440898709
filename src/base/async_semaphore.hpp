#pragma once
// A counting semaphore for coroutines.
//
// `acquire` waits in arrival order for a permit and can be withdrawn by cancelling the waiting
// coroutine (for instance when `timeout::race` gives up on it). A permit is a move-only value that
// goes back when it is dropped, so a permit handed to a waiter that timed out at the same moment
// returns to the pool with the abandoned result instead of being lost. Thread-safe.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace qvn {

class AsyncSemaphore {
  struct State;

 public:
  // One permit; released when destroyed or by `release`. An empty permit holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();  // closes
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit; nullopt once the semaphore is closed. Throws
  // boost::system::system_error(operation_aborted) when the waiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  std::optional<Permit> try_acquire();

  // Wakes every waiter with nullopt; later acquisitions fail the same way. Permits still held
  // may be released afterwards.
  void close();
  bool closed() const;

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// A lock for coroutines, held across waits (unlike std::mutex). The guard unlocks when dropped.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() : sem_(1) {}
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace qvn
