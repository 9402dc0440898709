#pragma once
// Threads for blocking work (file-system calls that may hang), kept off the io threads.
//
// Threads start on demand, one per task that finds no idle thread, up to `max_threads`; a thread
// idle for `idle_timeout` ends. `submit` runs a callable on a pool thread and lets a coroutine
// await its result. Cancelling the awaiting coroutine only stops the wait: a task that was handed
// over is never interrupted, and its result is dropped. Destroying the pool drops tasks that have
// not started and joins every thread (so it waits for running tasks); `shutdown_for` bounds that
// wait and leaves threads still busy after it running detached. Never destroy the pool from one of
// its own tasks.

#include "base/fault.hpp"
#include "base/one_shot.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvn {

class BlockingPool {
 public:
  using ThreadStarter = fault::ThreadStarter;

  struct Options {
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle_timeout{10000};
    // Empty: a guarded thread of our own (fault::spawn_thread). Tests put a failing one here.
    ThreadStarter start_thread;
  };

  // What an awaiting coroutine gets when its task was dropped before it could run: the pool shut
  // down, or no thread could be started for it.
  class Dropped : public std::runtime_error {
   public:
    Dropped() : std::runtime_error("blocking task dropped before it ran") {}
  };

  // A move-only callable run once on a pool thread.
  class Task {
   public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
    void operator()() { impl_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F fn) : f(std::move(fn)) {}
      void run() override { f(); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a task; false (and the task is dropped) after shutdown, or when the task needs a new
  // thread and none can be started: then it is withdrawn, never to run, and the pool goes on
  // serving later tasks. An exception escaping the task is an internal fault.
  bool execute(Task task);

  // Runs `f` on a pool thread; the awaiting coroutine gets its value or its exception, or
  // `Dropped` when the task was dropped before it ran.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> submit(F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "a blocking task returns a value");
    using Outcome = std::variant<R, std::exception_ptr>;
    auto [sender, receiver] =
        OneShot<Outcome>::make(Outcome(std::in_place_index<1>, std::make_exception_ptr(Dropped())));
    hand_over(std::move(f), std::move(sender));
    Outcome outcome = co_await receiver.receive();
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    co_return std::move(std::get<0>(outcome));
  }

  // Runs `f` on a pool thread and hands `std::variant<R, std::exception_ptr>` (its value or its
  // exception) to `sender.send` there. A task dropped unrun, or cut off by `abandon_waiters`,
  // drops its sender unsent: the sender's destructor must then answer its waiter itself.
  template <class F, class Sender>
  void hand_over(F f, Sender sender) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::variant<R, std::exception_ptr>;
    auto way_back = std::make_shared<WayBack<Sender>>(std::move(sender));
    const std::uint64_t id = keep_way_back([way_back] { way_back->cut(); });
    execute([claim = Claim<Sender>(state_, id, way_back), f = std::move(f)]() mutable {
      std::optional<Outcome> outcome;
      try {
        outcome.emplace(std::in_place_index<0>, f());
      } catch (...) {
        outcome.emplace(std::in_place_index<1>, std::current_exception());
      }
      if (auto back = claim.take()) back->send(std::move(*outcome));
    });
  }

  // Stops taking tasks, drops those not started and waits up to `grace` for running ones;
  // true when every thread ended in time. Threads still running are detached.
  bool shutdown_for(std::chrono::milliseconds grace);

  // After a bounded shutdown, once nothing runs the coroutines that await this pool's tasks any
  // more: cuts every task still running off the coroutine that awaits it. The task runs on, and
  // its result is dropped; the waiting coroutine is never resumed, and goes (with the sockets and
  // timers it holds) when its executor's pending work is destroyed, instead of being kept alive
  // by the task.
  void abandon_waiters();

  // Keeps `anchor` alive while any thread of the pool may still run, threads left running by
  // `shutdown_for` included. The io_context that tasks complete into goes here, so a task that
  // outlives a bounded shutdown never completes into a context that is gone.
  void anchor(std::shared_ptr<const void> anchor);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct State;

  // The only path from a submitted task back to its waiting coroutine, which the pool can cut.
  template <class Sender>
  class WayBack {
   public:
    explicit WayBack(Sender sender) : sender_(std::move(sender)) {}
    std::optional<Sender> take() {
      std::lock_guard lock(mutex_);
      return std::exchange(sender_, std::nullopt);
    }
    void cut() { take(); }  // the sender goes here; its waiter gets its fallback

   private:
    std::mutex mutex_;
    std::optional<Sender> sender_;
  };

  // Held by a submitted task: whether it runs or is dropped unrun, its way back leaves the
  // pool's list when it is done with it; a task dropped unrun cuts it, so its waiter gets the
  // fallback at once.
  template <class Sender>
  class Claim {
   public:
    Claim(std::shared_ptr<State> state, std::uint64_t id, std::shared_ptr<WayBack<Sender>> way_back)
        : state_(std::move(state)), id_(id), way_back_(std::move(way_back)) {}
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (!way_back_) return;  // moved from
      forget_way_back(state_, id_);
      way_back_->cut();
    }
    std::optional<Sender> take() {
      forget_way_back(state_, id_);
      return way_back_->take();
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
    std::shared_ptr<WayBack<Sender>> way_back_;
  };

  std::uint64_t keep_way_back(std::function<void()> cut);
  static void forget_way_back(const std::shared_ptr<State>& state, std::uint64_t id);

  std::shared_ptr<State> state_;
};

}  // namespace qvn
