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
#include "base/wait_queue.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

namespace timed_fs::detail {

// Where one run's waiting side and its pool task meet. The pool side answers once: the op's
// result, nothing (the op was skipped because the run was abandoned), or the internal-error
// text (the op threw, or the task was dropped or cut off unrun). The waiting side takes that
// answer, or gives up at its deadline or when it is cancelled; whichever comes first decides,
// under the lock, and the other finds nothing left to do.
template <class Result>
struct GateWait {
  using Answer = std::optional<Result>;  // nullopt: skipped or timed out
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Answer)>;

  std::mutex mutex;
  std::optional<Answer> answer;  // delivered before anyone waited for it
  bool answered = false;
  std::optional<Handler> waiter;
  std::atomic<bool> abandoned{false};

  void deliver(Answer value) {
    std::unique_lock lock(mutex);
    if (answered) return;
    answered = true;
    if (!waiter) {
      answer.emplace(std::move(value));
      return;
    }
    Handler h = std::move(*waiter);
    waiter.reset();
    lock.unlock();
    qvn::detail::complete_later(std::move(h), {}, std::move(value));
  }

  // The answer delivered before anyone waited for it, taken; nothing while none came.
  std::optional<Answer> take_early() {
    const std::lock_guard lock(mutex);
    std::optional<Answer> early = std::move(answer);
    answer.reset();
    return early;
  }

  // The waiting side gives up: no answer is taken from now on.
  void give_up(boost::system::error_code ec) {
    std::unique_lock lock(mutex);
    if (!waiter) return;
    abandoned.store(true, std::memory_order_release);
    Handler h = std::move(*waiter);
    waiter.reset();
    lock.unlock();
    qvn::detail::complete_later(std::move(h), ec, Answer());
  }
};

// The pool task's way back to its run. Dropped unsent, it answers with the internal error.
template <class Result>
class GateSender {
 public:
  explicit GateSender(std::shared_ptr<GateWait<Result>> wait) : wait_(std::move(wait)) {}
  GateSender(GateSender&&) noexcept = default;
  GateSender& operator=(GateSender&&) = delete;
  ~GateSender() {
    if (wait_) wait_->deliver(Result(unexpected(std::string(kInternalError))));
  }

  void send(std::variant<std::optional<Result>, std::exception_ptr> outcome) {
    const auto wait = std::move(wait_);
    if (outcome.index() == 0)
      wait->deliver(std::move(std::get<0>(outcome)));
    else
      wait->deliver(Result(unexpected(std::string(kInternalError))));
  }
  // The step's result.
  void answer(Result result) { std::move(wait_)->deliver(std::move(result)); }
  // Whether the run gave up waiting (a step not yet started should then not start).
  const std::shared_ptr<GateWait<Result>>& wait() const { return wait_; }

 private:
  std::shared_ptr<GateWait<Result>> wait_;
};

}  // namespace timed_fs::detail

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
  // The same for a step that `start(permit, answer)` hands to whoever does it (the pool, the
  // kernel's workers): `answer` (a timed_fs::detail::GateSender<Result>) takes its result once,
  // and dropped unsent it answers with the internal-error text. The permit goes when the work
  // has ended, not when the run does.
  template <class Result, class Start>
  boost::asio::awaitable<Result> run_handed(std::string label, Start start) const;

  std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }
  // The pool the gate runs its steps on, for other work kept off the io threads.
  BlockingPool& pool() const noexcept { return *pool_; }
  std::size_t available() const { return permits_->available(); }
  // A permit when one is free now, for a step short enough to run where the caller runs.
  std::optional<AsyncSemaphore::Permit> try_permit() const { return permits_->try_acquire(); }

  // Later runs (and those waiting for a permit) end with the internal-error text.
  void close() { permits_->close(); }

 private:
  // A permit at once when one is free, else a wait for one until the deadline: nullopt on the
  // timeout, an empty permit once the gate is closed.
  boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> permit_until(timeout::Clock::time_point deadline) const;

  BlockingPool* pool_;
  std::shared_ptr<AsyncSemaphore> permits_;
  std::uint64_t timeout_ms_;
};

// The run, on the caller's executor: a free permit is taken at once, the op goes to the pool
// with it, and one timer of the run's deadline races the pool's answer. No strand, no spawned
// coroutine: the answer completes the waiting coroutine directly.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> FsGate::run(std::string label, F op) const {
  using Result = std::invoke_result_t<F&>;
  auto start = [pool = pool_, op = std::move(op)](AsyncSemaphore::Permit permit,
                                                  timed_fs::detail::GateSender<Result> answer) mutable {
    auto task = [permit = std::move(permit), wait = answer.wait(), op = std::move(op)]() mutable -> std::optional<Result> {
      if (wait->abandoned.load(std::memory_order_acquire)) return std::nullopt;  // skipped
      std::optional<Result> result;
      try {
        result.emplace(op());
      } catch (...) {
        result.emplace(unexpected(std::string(timed_fs::kInternalError)));
      }
      permit.release();
      return result;
    };
    pool->hand_over(std::move(task), std::move(answer));
  };
  co_return co_await run_handed<Result>(std::move(label), std::move(start));
}

template <class Result, class Start>
boost::asio::awaitable<Result> FsGate::run_handed(std::string label, Start start) const {
  namespace asio = boost::asio;
  using Wait = timed_fs::detail::GateWait<Result>;
  const auto deadline = timeout::deadline_after(timeout_ms_);
  // A deadline already passed ends the run before anything is handed over.
  if (timeout::Clock::now() >= deadline) co_return Result(unexpected(timed_fs::timeout_message(label, timeout_ms_)));
  std::optional<AsyncSemaphore::Permit> permit = co_await permit_until(deadline);
  if (!permit) co_return Result(unexpected(timed_fs::timeout_message(label, timeout_ms_)));
  if (!*permit) co_return Result(unexpected(std::string(timed_fs::kInternalError)));

  const auto wait = std::make_shared<Wait>();
  start(std::move(*permit), timed_fs::detail::GateSender<Result>(wait));
  // A step done while it was handed over (the kernel's worker took it at once) is answered here,
  // without a timer or one more turn of the event loop.
  if (std::optional<typename Wait::Answer> ready = wait->take_early()) {
    if (!*ready) co_return Result(unexpected(timed_fs::timeout_message(label, timeout_ms_)));
    co_return std::move(**ready);
  }

  // The timer belongs to this run, on the caller's executor: callers of one gate run on other
  // contexts too (the browser's), and a timer shared by the gate could outlive its context.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto initiate = [wait, &timer](auto handler) {
    std::unique_lock lock(wait->mutex);
    if (wait->answer) {
      typename Wait::Answer ready = std::move(*wait->answer);
      wait->answer.reset();
      lock.unlock();
      qvn::detail::complete_later(std::move(handler), {}, std::move(ready));
      return;
    }
    // The lock is held until the slot and the timer are armed: once an answer can take the
    // waiter, the coroutine may resume on another thread and end, taking the timer with it.
    auto slot = asio::get_associated_cancellation_slot(handler);
    wait->waiter.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([wait](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) wait->give_up(asio::error::operation_aborted);
      });
    }
    // An answer that arrived in time has already taken the waiter, so it wins a tie.
    timer.async_wait([wait](boost::system::error_code ec) {
      if (!ec) wait->give_up({});
    });
  };
  std::optional<Result> answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                               void(boost::system::error_code, std::optional<Result>)>(
      std::move(initiate), asio::use_awaitable);
  if (!answer) co_return Result(unexpected(timed_fs::timeout_message(label, timeout_ms_)));
  co_return std::move(*answer);
}

}  // namespace qvn
