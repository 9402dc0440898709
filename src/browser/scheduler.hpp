#pragma once
// Turns of the browser work. Several tasks share one local browser: the requests of one task run
// one after another in arrival order, different tasks run side by side, at most
// MAX_RUNNING_BROWSER_TASKS at a time, admitted first come, first served. The scheduler also
// carries the stop signal: a stop reaches every run that took its `StopCheck` before it.
//
// One mutex guards the state and is never held across a wait; waits go through notifications
// armed before the condition is checked, so no wake-up is lost.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"

namespace qvn {

inline constexpr std::size_t MAX_RUNNING_BROWSER_TASKS = 3;

class BrowserScheduler;

// The place of one browser request: queued from `run` on, running once admitted, gone when this
// guard ends (finished, failed, or abandoned while waiting). Move-only.
class Turn {
 public:
  Turn(Turn&& other) noexcept;
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

  const std::string& task_key() const { return key_; }
  std::uint64_t id() const { return id_; }

 private:
  friend class BrowserScheduler;
  Turn(std::shared_ptr<BrowserScheduler> scheduler, std::string key, std::uint64_t id);
  void release() noexcept;

  std::shared_ptr<BrowserScheduler> scheduler_;
  std::string key_;
  std::uint64_t id_ = 0;
};

// The stop generation seen when a run started.
class StopCheck {
 public:
  bool stopped() const;
  // Completes once `stopped` is true; raced against every step of a run.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class BrowserScheduler;
  StopCheck(std::shared_ptr<BrowserScheduler> scheduler, std::uint64_t generation)
      : scheduler_(std::move(scheduler)), generation_(generation) {}

  std::shared_ptr<BrowserScheduler> scheduler_;
  std::uint64_t generation_;
};

class BrowserScheduler : public std::enable_shared_from_this<BrowserScheduler> {
 public:
  struct State {
    std::deque<std::uint64_t> queue;  // turns heading their task's queue, waiting for admission
    std::vector<std::string> running;  // task keys holding an admitted turn
    std::map<std::string, std::deque<std::uint64_t>, std::less<>> task_queues;  // no empty queues
    std::uint64_t generation = 0;
    std::uint64_t next_turn = 0;
  };

  // The state, locked for as long as this lives.
  struct Locked {
    std::unique_lock<std::mutex> guard;
    State& state;
  };

  // A wait for the next release notification, armed when made.
  class ReleaseWait {
   public:
    boost::asio::awaitable<void> wait();

   private:
    friend class BrowserScheduler;
    ReleaseWait(Notify& notify, std::uint64_t seen) : notify_(&notify), seen_(seen) {}
    Notify* notify_;
    std::uint64_t seen_;
  };

  static std::shared_ptr<BrowserScheduler> create();

  BrowserScheduler(const BrowserScheduler&) = delete;
  BrowserScheduler& operator=(const BrowserScheduler&) = delete;

  // The turn of a request of this task, once admitted. Cancelling the wait abandons the turn.
  boost::asio::awaitable<Turn> run(std::string task_key);

  StopCheck stop_check();
  // Stops every run whose check was taken before this call.
  void request_stop();
  bool is_running(std::string_view task_key);
  ReleaseWait next_release();
  Locked lock();

 private:
  friend class Turn;
  friend class StopCheck;
  BrowserScheduler() = default;

  // Whether `id` is first in its task's queue; if so it joins the global queue.
  bool heads_task(const std::string& key, std::uint64_t id);
  // Admits `id` when it heads the global queue and a slot is free.
  bool try_admit(const std::string& key, std::uint64_t id);
  void end_turn(const std::string& key, std::uint64_t id) noexcept;

  std::mutex mutex_;
  State state_;
  Notify release_;
  Notify stop_;
};

}  // namespace qvn
