#pragma once
// The time-limited gate for blocking file-system work of a folder.
//
// A file-system call on a connected folder can block for a long time (for instance while the
// system holds back access to the folder). Every such step runs through an `FsGate`: the gate
// limits how many steps run at once, runs each on the blocking pool, and bounds the whole step,
// the wait for a permit included, by one timeout. A step that runs out of time is answered at once
// with a text naming it; the blocked call is not interrupted: a step still queued never starts, a
// step already running goes on, keeps its permit until it returns, and its result is dropped.

#include "base/async_semaphore.hpp"
#include "base/blocking_pool.hpp"
#include "base/expected.hpp"
#include "base/timeout.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qvn {

namespace timed_fs {

inline constexpr std::uint64_t kDefaultTimeoutMs = 15000;
inline constexpr std::string_view kInternalError = "내부 오류로 요청을 처리하지 못했습니다";

// "LABEL 시간 초과 (Ns) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)", with the
// milliseconds rounded to whole seconds, halves up.
std::string timeout_message(std::string_view label, std::uint64_t ms);

// Milliseconds from an environment value; the default when it is absent or not a plain number.
std::uint64_t ms_from_env(std::optional<std::string_view> value, std::uint64_t fallback);
std::uint64_t fs_timeout_from_env(std::optional<std::string_view> value);

}  // namespace timed_fs

class FsGate {
 public:
  // The pool must outlive the gate and every run. Copies share the permits.
  FsGate(BlockingPool& pool, std::size_t permits, std::uint64_t timeout_ms)
      : pool_(&pool), permits_(std::make_shared<AsyncSemaphore>(permits)), timeout_ms_(timeout_ms) {}

  // Runs `op` (a self-contained callable returning Expected<T>) on the blocking pool. Ends with
  // the op's value or its own error text, the timeout text for `label`, or the internal-error
  // text when the op threw, the pool dropped it, or the gate was closed.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(std::string label, F op) const;

  std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }
  std::size_t available() const { return permits_->available(); }

  // Later runs (and those waiting for a permit) end with the internal-error text.
  void close() { permits_->close(); }

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  template <class Result, class F>
  static boost::asio::awaitable<std::optional<Result>> attempt(BlockingPool* pool,
                                                               std::shared_ptr<AsyncSemaphore> permits,
                                                               Flag abandoned, F op);

  BlockingPool* pool_;
  std::shared_ptr<AsyncSemaphore> permits_;
  std::uint64_t timeout_ms_;
};

// One run in time: the op's result, or nullopt when the pool task found the run abandoned and
// skipped the op.
template <class Result, class F>
boost::asio::awaitable<std::optional<Result>> FsGate::attempt(BlockingPool* pool,
                                                              std::shared_ptr<AsyncSemaphore> permits,
                                                              Flag abandoned, F op) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return Result(unexpected(std::string(timed_fs::kInternalError)));
  auto task = [permit = std::move(*permit), abandoned, op = std::move(op)]() mutable -> std::optional<Result> {
    if (abandoned->load(std::memory_order_acquire)) return std::nullopt;  // skipped
    std::optional<Result> result;
    try {
      result.emplace(op());
    } catch (...) {
      result.emplace(unexpected(std::string(timed_fs::kInternalError)));
    }
    permit.release();
    return result;
  };
  try {
    co_return co_await pool->submit(std::move(task));
  } catch (const BlockingPool::Dropped&) {
    co_return Result(unexpected(std::string(timed_fs::kInternalError)));
  }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> FsGate::run(std::string label, F op) const {
  using Result = std::invoke_result_t<F&>;
  const Flag abandoned = std::make_shared<std::atomic<bool>>(false);
  // Named rather than temporaries inside the co_await: g++ 12 may destroy such temporaries twice.
  auto work = attempt<Result>(pool_, permits_, abandoned, std::move(op));
  auto give_up = [abandoned] { abandoned->store(true, std::memory_order_release); };
  std::optional<std::optional<Result>> outcome =
      co_await timeout::race(timeout::deadline_after(timeout_ms_), std::move(work), std::move(give_up));
  if (!outcome || !*outcome) co_return Result(unexpected(timed_fs::timeout_message(label, timeout_ms_)));
  co_return std::move(**outcome);
}

}  // namespace qvn
