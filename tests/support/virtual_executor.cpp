/*
 * Keeps tasks in a map ordered by due time and then by posting number, and moves the clock as they
 * run.
 */
#include "virtual_executor.hpp"

namespace qvn::test {

void VirtualExecutor::post_after(std::chrono::milliseconds delay, Task task) {
  queue_.emplace(std::make_pair(now_ + delay, seq_++), std::move(task));
}

bool VirtualExecutor::run_one(Clock::time_point limit) {
  if (queue_.empty() || queue_.begin()->first.first > limit) return false;
  // The task leaves the queue before it runs, so it can post others.
  auto node = queue_.extract(queue_.begin());
  if (node.key().first > now_) now_ = node.key().first;
  node.mapped()();
  return true;
}

void VirtualExecutor::run_ready() {
  while (run_one(now_)) {
  }
}

void VirtualExecutor::advance(std::chrono::milliseconds by) {
  const auto target = now_ + by;
  while (run_one(target)) {
  }
  now_ = target;
}

}  // namespace qvn::test
