#include "base/timeout.hpp"

#include "base/async_semaphore.hpp"
#include "base/channel.hpp"
#include "base/notify.hpp"
#include "support/io_runner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using timeout::Clock;

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const auto now = Clock::now();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t ms;
    bool saturates;
  };
  const Case cases[] = {
      {0, false}, {1, false}, {15000, false}, {86400000, false},
      {kMax, true}, {kMax / 2, true}, {std::uint64_t{1} << 63, true}, {std::uint64_t{1} << 44, true},
  };
  for (const auto& c : cases) {
    const auto d = timeout::deadline_after(c.ms, now);
    if (c.saturates) {
      EXPECT_EQ(d, Clock::time_point::max()) << c.ms;
    } else {
      EXPECT_EQ(d - now, std::chrono::milliseconds(c.ms)) << c.ms;
    }
  }
  // Close to the end of the clock every positive limit saturates, and none wraps around.
  const auto late = Clock::time_point::max() - 1ms;
  EXPECT_EQ(timeout::deadline_after(5, late), Clock::time_point::max());
  EXPECT_GE(timeout::deadline_after(0, late), late);
}

TEST(Race, ResultInTimeAndTimeout) {
  test::IoRunner io;
  EXPECT_EQ(io.run(timeout::race(2000, sleep_then(5ms, 1))), 1);
  EXPECT_EQ(io.run(timeout::race(10, sleep_then(2000ms, 1))), std::nullopt);
}

TEST(Race, LargestLimitNeverFiresAtOnce) {
  test::IoRunner io;
  EXPECT_EQ(io.run(timeout::race(std::numeric_limits<std::uint64_t>::max(), sleep_then(30ms, 2))), 2);
}

TEST(Race, ZeroLimitGivesUpAtFirstLook) {
  test::IoRunner io;
  for (int i = 0; i < 50; ++i) {
    bool hook = false;
    EXPECT_EQ(io.run(timeout::race(0, sleep_then(20ms, 1), [&] { hook = true; })), std::nullopt);
    EXPECT_TRUE(hook);
  }
}

// Giving up on a receive never loses the message: either race returns it (the op had already
// taken it) or it is still in the channel.
TEST(Race, GivingUpLosesNothingTheOpReceived) {
  test::IoRunner io;
  Channel<int> ch;
  for (int i = 0; i < 200; ++i) {
    ch.send(i);
    const auto r = io.run(timeout::race(0, ch.receive()));
    const auto got = r ? *r : ch.try_receive();
    ASSERT_EQ(got, std::optional<int>(i));
  }
}

// The op finishes while the only io thread is held past the deadline, so when the waiter wakes
// both the result and the expired timer are there: the result wins.
TEST(Race, ReadyResultWinsTieWithExpiredTimer) {
  test::IoRunner io(1);
  auto op = []() -> asio::awaitable<int> {
    std::this_thread::sleep_for(60ms);
    co_return 7;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(io.run(timeout::race(Clock::now() + 20ms, op())), 7);
  }
}

TEST(Race, TimeoutWithdrawsTheOpsWaitAndRunsHookFirst) {
  test::IoRunner io;
  AsyncSemaphore sem(0);
  std::atomic<bool> hook_ran{false};
  std::atomic<bool> op_saw_cancel{false};
  auto op = [&]() -> asio::awaitable<int> {
    try {
      co_await sem.acquire();
    } catch (const boost::system::system_error& e) {
      op_saw_cancel = e.code() == asio::error::operation_aborted && hook_ran.load();
      throw;
    }
    co_return 1;
  };
  EXPECT_EQ(io.run(timeout::race(20, op(), [&] { hook_ran = true; })), std::nullopt);
  for (int i = 0; i < 200 && !op_saw_cancel; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(op_saw_cancel);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Race, ExceptionInTimeReachesCaller) {
  test::IoRunner io;
  auto op = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(io.run(timeout::race(1000, op())), std::runtime_error);
}

TEST(Race, CancellingTheCallerCancelsTheOp) {
  test::IoRunner io;
  Notify never;
  std::atomic<bool> abandoned{false};
  std::atomic<bool> op_cancelled{false};
  auto op = [&]() -> asio::awaitable<int> {
    try {
      co_await never.wait(never.epoch());
    } catch (...) {
      op_cancelled = true;
      throw;
    }
    co_return 1;
  };
  // An outer race gives up on the inner one, which must pass the cancellation on to its op.
  auto inner = [&]() -> asio::awaitable<int> {
    auto r = co_await timeout::race(5000, op(), [&] { abandoned = true; });
    co_return r.value_or(-1);
  };
  EXPECT_EQ(io.run(timeout::race(20, inner())), std::nullopt);
  for (int i = 0; i < 200 && !op_cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(op_cancelled);
}

}  // namespace
}  // namespace qvn
