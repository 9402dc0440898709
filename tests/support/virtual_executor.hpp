#pragma once
// An executor on a virtual clock: posted work runs only when the test moves the clock, each task
// at its own time, in time order (posting order for equal times).

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include "app/executor.hpp"

namespace qvn::test {

class VirtualExecutor : public app::Executor {
 public:
  void post(Task task) override { post_after(std::chrono::milliseconds(0), std::move(task)); }
  void post_after(std::chrono::milliseconds delay, Task task) override;
  Clock::time_point now() const override { return now_; }

  // Runs every task that is due now, including those they post for now.
  void run_ready();
  // Moves the clock forward by `by`, running every task due on the way at its time.
  void advance(std::chrono::milliseconds by);
  // Time since the executor was made.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  std::size_t pending() const { return queue_.size(); }

 private:
  // Runs the earliest task if it is due at or before `limit`; false when none is.
  bool run_one(Clock::time_point limit);

  Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> queue_;
};

}  // namespace qvn::test
