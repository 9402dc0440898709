#include "base/blocking_pool.hpp"

#include "base/fault.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qvn {

struct BlockingPool::State {
  explicit State(Options o) : options(o) {}

  // One idle thread's wake-up. Shared, so that a waker can signal it after letting the lock go
  // even if the thread has stopped waiting by then.
  struct Idler {
    std::condition_variable wake;
    bool woken = false;  // under the mutex
  };

  const Options options;
  mutable std::mutex mutex;
  // Idle threads, the one idle for the shortest time last: a task wakes that one, whose cache
  // and processor are still warm, and the longest idle ones are left to retire.
  std::vector<std::shared_ptr<Idler>> idlers;
  std::condition_variable retired;  // a thread ended
  std::deque<Task> queue;
  std::map<std::uint64_t, std::thread> threads;  // running threads by id
  std::vector<std::thread> finished;             // ended threads not yet joined
  std::uint64_t next_id = 0;
  bool stopping = false;
  std::shared_ptr<const void> anchor;  // released with the state, after the last thread
  std::map<std::uint64_t, std::function<void()>> way_backs;  // of submitted tasks not yet ended
  std::uint64_t next_way_back = 0;

  static void work_loop(const std::shared_ptr<State>& self, std::uint64_t id);
  std::thread start(std::function<void()> entry) const;
};

namespace {

void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void run_task(BlockingPool::Task& task) {
  try {
    task();
  } catch (...) {
    fault::report(fault::Fault{fault::describe(std::current_exception()), std::source_location::current()});
  }
}

}  // namespace

void BlockingPool::State::work_loop(const std::shared_ptr<State>& self, std::uint64_t id) {
  std::unique_lock lock(self->mutex);
  for (;;) {
    if (!self->queue.empty()) {
      std::optional<Task> task(std::move(self->queue.front()));
      self->queue.pop_front();
      lock.unlock();
      run_task(*task);
      task.reset();  // whatever the task owned goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (self->stopping) break;
    const auto me = std::make_shared<Idler>();
    self->idlers.push_back(me);
    const bool woken =
        me->wake.wait_for(lock, self->options.idle_timeout, [&] { return self->stopping || me->woken; });
    if (!me->woken) std::erase(self->idlers, me);
    if (!woken) break;
  }
  // Hand our own handle to whoever joins next; a thread cannot join itself.
  // (A thread left behind by a bounded shutdown is no longer listed.)
  if (auto it = self->threads.find(id); it != self->threads.end()) {
    self->finished.push_back(std::move(it->second));
    self->threads.erase(it);
  }
  self->retired.notify_all();
}

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>(options)) {}

BlockingPool::~BlockingPool() { shutdown_for(std::chrono::milliseconds::max()); }

std::thread BlockingPool::State::start(std::function<void()> entry) const {
  if (options.start_thread) return options.start_thread(std::move(entry));
  return fault::spawn_thread(std::move(entry));
}

bool BlockingPool::execute(Task task) {
  std::vector<std::thread> ended;
  std::optional<Task> withdrawn;
  std::shared_ptr<State::Idler> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    ended.swap(state_->finished);
    state_->queue.push_back(std::move(task));
    if (state_->queue.size() > state_->idlers.size() && state_->threads.size() < state_->options.max_threads) {
      const std::uint64_t id = state_->next_id++;
      try {
        state_->threads.emplace(id, state_->start([state = state_, id] { State::work_loop(state, id); }));
      } catch (...) {
        // No thread for it (a process or memory limit): the task fails now instead of waiting
        // for a thread that may never come, and it is not left queued to run later.
        withdrawn.emplace(std::move(state_->queue.back()));
        state_->queue.pop_back();
      }
    } else if (!state_->idlers.empty()) {
      wake = std::move(state_->idlers.back());
      state_->idlers.pop_back();
      wake->woken = true;
    }
  }
  // Woken after the lock is let go, so the idle thread does not wake only to wait for the lock.
  if (wake) wake->wake.notify_one();
  const bool queued = !withdrawn.has_value();
  withdrawn.reset();  // outside the lock: dropping a task may complete its waiter
  join_all(std::move(ended));
  return queued;
}

bool BlockingPool::shutdown_for(std::chrono::milliseconds grace) {
  std::deque<Task> dropped;
  std::vector<std::thread> ended;
  std::vector<std::thread> stuck;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    for (const auto& idler : state_->idlers) idler->wake.notify_one();
    const auto all_ended = [&] { return state_->threads.empty(); };
    if (grace == std::chrono::milliseconds::max()) {
      state_->retired.wait(lock, all_ended);
    } else {
      state_->retired.wait_for(lock, grace, all_ended);
    }
    ended.swap(state_->finished);
    for (auto& [id, t] : state_->threads) stuck.push_back(std::move(t));
    state_->threads.clear();
  }
  dropped.clear();  // outside the lock: dropping a task may complete its waiter
  join_all(std::move(ended));
  for (auto& t : stuck) t.detach();  // they keep the state alive and end on their own
  return stuck.empty();
}

void BlockingPool::abandon_waiters() {
  std::map<std::uint64_t, std::function<void()>> all;
  {
    std::lock_guard lock(state_->mutex);
    all.swap(state_->way_backs);
  }
  for (auto& [id, cut] : all) cut();  // outside the lock: a cut completes a waiter
}

std::uint64_t BlockingPool::keep_way_back(std::function<void()> cut) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_way_back++;
  state_->way_backs.emplace(id, std::move(cut));
  return id;
}

void BlockingPool::forget_way_back(const std::shared_ptr<State>& state, std::uint64_t id) {
  std::function<void()> cut;
  {
    std::lock_guard lock(state->mutex);
    const auto it = state->way_backs.find(id);
    if (it == state->way_backs.end()) return;
    cut = std::move(it->second);
    state->way_backs.erase(it);
  }
}

void BlockingPool::anchor(std::shared_ptr<const void> anchor) {
  std::lock_guard lock(state_->mutex);
  state_->anchor = std::move(anchor);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idlers.size();
}

}  // namespace qvn
