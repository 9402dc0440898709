/*
 * Admits browser tasks in two stages: a turn waits until it heads its own task's queue, then joins
 * a global queue whose front enters when there is room. A Turn holds the place and gives it back
 * when released. The mutex guards the queues, the running list and the stop generation, while two
 * notifiers wake waiters to check again. Waiters read a notifier's epoch before testing their
 * condition, so a change in between is not missed.
 */
#include "browser/scheduler.hpp"

#include <algorithm>
#include <utility>

namespace qvn {

// ---- turns ---------------------------------------------------------------------------------------

Turn::Turn(std::shared_ptr<BrowserScheduler> scheduler, std::string key, std::uint64_t id)
    : scheduler_(std::move(scheduler)), key_(std::move(key)), id_(id) {}

// Moving empties the source's scheduler pointer, so its destructor releases nothing and the place
// is given back once.
Turn::Turn(Turn&& other) noexcept
    : scheduler_(std::move(other.scheduler_)), key_(std::move(other.key_)), id_(other.id_) {}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    scheduler_ = std::move(other.scheduler_);
    key_ = std::move(other.key_);
    id_ = other.id_;
  }
  return *this;
}

Turn::~Turn() { release(); }

void Turn::release() noexcept {
  // The exchange makes a second release do nothing and keeps the scheduler alive through end_turn.
  if (const auto scheduler = std::exchange(scheduler_, nullptr)) scheduler->end_turn(key_, id_);
}

// ---- stop checks ---------------------------------------------------------------------------------

bool StopCheck::stopped() const {
  std::lock_guard lock(scheduler_->mutex_);
  // A check taken at generation 4 reads as stopped once the counter is 5, and stays so on later
  // stops.
  return scheduler_->state_.generation != generation_;
}

boost::asio::awaitable<void> StopCheck::wait() const {
  for (;;) {
    // Read before the test: a stop arriving between the two has already moved the epoch on, so the
    // wait does not sleep through it.
    const std::uint64_t seen = scheduler_->stop_.epoch();
    if (stopped()) co_return;
    co_await scheduler_->stop_.wait(seen);
  }
}

// ---- the scheduler -------------------------------------------------------------------------------

std::shared_ptr<BrowserScheduler> BrowserScheduler::create() {
  return std::shared_ptr<BrowserScheduler>(new BrowserScheduler());
}

boost::asio::awaitable<void> BrowserScheduler::ReleaseWait::wait() { co_await notify_->wait(seen_); }

BrowserScheduler::ReleaseWait BrowserScheduler::next_release() { return ReleaseWait(release_, release_.epoch()); }

BrowserScheduler::Locked BrowserScheduler::lock() { return Locked{std::unique_lock(mutex_), state_}; }

boost::asio::awaitable<Turn> BrowserScheduler::run(std::string task_key) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = state_.next_turn++;
    state_.task_queues[task_key].push_back(id);
  }
  // From here the guard owns the place: leaving by cancellation gives it back.
  Turn turn(shared_from_this(), task_key, id);
  for (;;) {
    auto release = next_release();
    // Success also puts the id in the global queue, so this must not be called again once it has
    // returned true.
    if (heads_task(task_key, id)) break;
    co_await release.wait();
  }
  for (;;) {
    auto release = next_release();
    if (try_admit(task_key, id)) break;
    co_await release.wait();
  }
  co_return turn;
}

bool BrowserScheduler::heads_task(const std::string& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = state_.task_queues.find(key);
  // The front is safe to read because end_turn removes a task's queue as soon as it is empty.
  if (it == state_.task_queues.end() || it->second.front() != id) return false;
  state_.queue.push_back(id);
  return true;
}

bool BrowserScheduler::try_admit(const std::string& key, std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    // Only the front may enter, so a later turn cannot overtake it even when there is room.
    if (state_.running.size() >= MAX_RUNNING_BROWSER_TASKS || state_.queue.empty() || state_.queue.front() != id) {
      return false;
    }
    state_.queue.pop_front();
    state_.running.push_back(key);
  }
  release_.notify_all();  // the next in the global queue may now look
  return true;
}

void BrowserScheduler::end_turn(const std::string& key, std::uint64_t id) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = state_.task_queues.find(key); it != state_.task_queues.end()) {
      auto& ids = it->second;
      // With ids 7 and 9 queued for one task, cancelling 9 must leave the running entry alone,
      // since it belongs to 7.
      const bool was_first = !ids.empty() && ids.front() == id;
      std::erase(ids, id);
      if (ids.empty()) state_.task_queues.erase(it);
      if (was_first) {
        // Only the turn heading its task's queue can be running.
        if (const auto r = std::find(state_.running.begin(), state_.running.end(), key); r != state_.running.end()) {
          state_.running.erase(r);
        }
      }
    }
    // Covers a turn dropped after it joined the global queue but before admission; left there, its
    // id would block the front for good.
    std::erase(state_.queue, id);
  }
  release_.notify_all();
}

StopCheck BrowserScheduler::stop_check() {
  std::lock_guard lock(mutex_);
  // Captures the current generation, so stops requested earlier do not affect this check.
  return StopCheck(shared_from_this(), state_.generation);
}

void BrowserScheduler::request_stop() {
  {
    std::lock_guard lock(mutex_);
    ++state_.generation;
  }
  stop_.notify_all();
}

bool BrowserScheduler::is_running(std::string_view task_key) {
  std::lock_guard lock(mutex_);
  return std::find(state_.running.begin(), state_.running.end(), task_key) != state_.running.end();
}

}  // namespace qvn
