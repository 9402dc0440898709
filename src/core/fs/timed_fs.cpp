#include "core/fs/timed_fs.hpp"

#include "base/env_number.hpp"

#include <iterator>
#include <vector>

namespace qvn::timed_fs {

std::string timeout_message(std::string_view label, std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  std::string text(label);
  text += " 시간 초과 (";
  text += std::to_string(seconds);
  text += "s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)";
  return text;
}

std::uint64_t ms_from_env(std::optional<std::string_view> value, std::uint64_t fallback) {
  return env_number::parse_u64(value).value_or(fallback);
}

std::uint64_t fs_timeout_from_env(std::optional<std::string_view> value) {
  return ms_from_env(value, kDefaultTimeoutMs);
}

}  // namespace qvn::timed_fs

namespace qvn::timed_fs::detail {

void DeadlineWatch::watch(const boost::asio::any_io_executor& executor, timeout::Clock::time_point deadline,
                          std::weak_ptr<Expiring> run) {
  std::lock_guard lock(mutex_);
  if (!timer_) timer_.emplace(executor);
  // A gate has one timeout, so a new deadline is the latest; the sorted insert is only a guard.
  auto at = entries_.end();
  while (at != entries_.begin() && std::prev(at)->deadline > deadline) --at;
  entries_.insert(at, Entry{deadline, std::move(run)});
  arm_locked();
}

void DeadlineWatch::arm_locked() {
  while (!entries_.empty()) {
    const auto run = entries_.front().run.lock();
    if (run && !run->settled()) break;
    entries_.pop_front();
  }
  if (entries_.empty()) return;  // a timer still set fires once and finds nothing to do
  const auto first = entries_.front().deadline;
  if (armed_for_ && *armed_for_ <= first) return;  // it fires first and sets itself again
  armed_for_ = first;
  timer_->expires_at(first);
  timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (const auto self = weak.lock()) self->on_timer();
  });
}

void DeadlineWatch::on_timer() {
  std::vector<std::shared_ptr<Expiring>> expired;
  {
    std::lock_guard lock(mutex_);
    armed_for_.reset();
    const auto now = timeout::Clock::now();
    while (!entries_.empty() && entries_.front().deadline <= now) {
      if (auto run = entries_.front().run.lock()) expired.push_back(std::move(run));
      entries_.pop_front();
    }
    arm_locked();
  }
  // Outside the lock: giving up takes each run's own lock and completes its waiter.
  for (const auto& run : expired) run->give_up({});
}

}  // namespace qvn::timed_fs::detail

namespace qvn {

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> FsGate::permit_until(
    timeout::Clock::time_point deadline) const {
  if (auto free = permits_->try_acquire()) co_return std::move(free);
  if (permits_->closed()) co_return AsyncSemaphore::Permit();
  auto acquire = permits_->acquire();
  std::optional<std::optional<AsyncSemaphore::Permit>> got = co_await timeout::race(deadline, std::move(acquire));
  if (!got) co_return std::nullopt;
  if (!*got) co_return AsyncSemaphore::Permit();
  co_return std::move(**got);
}

}  // namespace qvn
