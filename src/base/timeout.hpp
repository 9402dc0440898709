#pragma once
// Deadlines and time-limited waits for coroutines.
//
// `deadline_after` turns a u64 count of milliseconds into a steady-clock deadline without ever
// overflowing: a limit beyond the clock's range becomes time_point::max(), which never fires.
//
// `race(deadline, op)` runs `op` in a coroutine of its own and waits for whichever comes first,
// its result or the deadline. Each time it wakes it looks at the result first, so a result that is
// ready when the deadline has also passed wins; otherwise a passed deadline ends the wait, even at
// the first look (a zero limit gives up unless the op's result is already there). Giving up runs
// `on_abandon` (before the op is told anything), cancels the op's pending wait and waits for the op
// to end, which a withdrawn wait makes immediate: race then returns nullopt, or the op's value if
// the op had already received it. Nothing the op received is lost that way (a message, a permit),
// which lets a loop race a channel receive against a timer. The op must honour cancellation; work
// it handed elsewhere (a blocking task) is left alone. An exception from the op reaches the caller.
// When the caller itself is cancelled the op is cancelled too and not waited for.

#include "base/fault.hpp"
#include "base/notify.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qvn::timeout {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(std::uint64_t ms, Clock::time_point now);
inline Clock::time_point deadline_after(std::uint64_t ms) { return deadline_after(ms, Clock::now()); }

namespace detail {

template <class T>
struct RaceState {
  std::mutex mutex;
  std::optional<T> result;
  std::exception_ptr error;
  bool expired = false;    // the timer fired
  bool gave_up = false;    // the deadline passed; the op was told to stop
  bool orphaned = false;   // the caller is gone; whatever the op ends with is dropped here
  Notify wake;
  boost::asio::cancellation_signal cancel_op;
};

// The op's outcome, with the cancellation state cleared before the spawn's own last step: that
// step (an await of the spawn machinery itself) throws outside any handler, ending the process,
// when it still finds the cancellation that stopped the op.
template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> op) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (error) std::rethrow_exception(error);
  co_return value;
}

struct NoHook {
  void operator()() const noexcept {}
};

}  // namespace detail

template <class T, class OnAbandon = detail::NoHook>
boost::asio::awaitable<std::optional<T>> race(Clock::time_point deadline, boost::asio::awaitable<T> op,
                                              OnAbandon on_abandon = {},
                                              std::source_location where = std::source_location::current()) {
  namespace asio = boost::asio;
  using State = detail::RaceState<T>;
  const auto ex = co_await asio::this_coro::executor;
  const auto state = std::make_shared<State>();
  std::uint64_t seen = state->wake.epoch();

  // The op runs on a strand of its own so that its cancellation is delivered in order with it.
  const auto op_strand = asio::make_strand(ex);
  const auto on_op_end = [state, where](std::exception_ptr error, std::optional<T> value) {
    std::unique_lock lock(state->mutex);
    if (state->orphaned) {
      lock.unlock();
      if (error && !fault::is_cancellation(error)) fault::report(fault::Fault{fault::describe(error), where});
      return;
    }
    if (error) {
      state->error = error;
    } else {
      state->result = std::move(value);
    }
    lock.unlock();
    state->wake.notify_all();
  };
  fault::spawn_then(op_strand, detail::wrap(std::move(op)), state->cancel_op.slot(), on_op_end, where);
  const auto stop_op = [&] {
    asio::post(op_strand, [state] { state->cancel_op.emit(asio::cancellation_type::terminal); });
  };

  asio::steady_timer timer(ex, deadline);
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(state->mutex);
      state->expired = true;
    }
    state->wake.notify_all();
  });

  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->result) co_return std::move(state->result);
      if (state->error) {
        if (state->gave_up && fault::is_cancellation(state->error)) co_return std::nullopt;
        std::rethrow_exception(state->error);
      }
      // The clock is read as well as the timer's flag, so a passed deadline is seen at the first
      // look even before the timer's own wake-up arrives.
      if (!state->gave_up && (state->expired || Clock::now() >= deadline)) {
        state->gave_up = true;
        on_abandon();
        lock.unlock();
        stop_op();
      }
    }
    try {
      seen = co_await state->wake.wait(seen);
    } catch (...) {
      // The caller itself was cancelled: nobody wants the op any more.
      {
        std::lock_guard lock(state->mutex);
        state->orphaned = true;
        if (!state->gave_up) on_abandon();
      }
      stop_op();
      throw;
    }
  }
}

template <class T, class OnAbandon = detail::NoHook>
boost::asio::awaitable<std::optional<T>> race(std::uint64_t timeout_ms, boost::asio::awaitable<T> op,
                                              OnAbandon on_abandon = {},
                                              std::source_location where = std::source_location::current()) {
  return race(deadline_after(timeout_ms), std::move(op), std::move(on_abandon), where);
}

}  // namespace qvn::timeout
