/*
 * Checks that AsyncSemaphore permits and the AsyncMutex lock are neither lost nor duplicated when
 * waits, releases, time limits and close overlap. Coroutines run on the threads of an IoRunner,
 * while the test thread steers them by polling waiting() and available() through wait_until.
 * Results come back through futures, whose get() also marks the point where shared counters may be
 * read.
 */
#include "base/async_semaphore.hpp"

#include "base/timeout.hpp"
#include "support/io_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls up to 400 times at 5 ms, about two seconds, then returns whether or not the condition came
// true, so the outcome has to be asserted afterwards.
void wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(AsyncSemaphore, WaitersGetPermitsInArrivalOrder) {
  test::IoRunner io;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem.try_acquire());

  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(io.context(), [&, i]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      // The lock is declared after the permit and so goes first: the push is done before the
      // permit passes on.
      std::lock_guard lock(m);
      order.push_back(i);
    }, asio::use_future));
    // The next coroutine starts once this one is queued; otherwise the scheduler could decide the
    // arrival order.
    wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); });
  }
  first->release();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, CloseWakesWaitersAndRefusesLaterOnes) {
  test::IoRunner io;
  AsyncSemaphore sem(0);
  auto waiter = asio::co_spawn(io.context(), [&]() -> asio::awaitable<bool> {
    co_return (co_await sem.acquire()).has_value();
  }, asio::use_future);
  wait_until([&] { return sem.waiting() == 1; });
  sem.close();
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(io.run([&]() -> asio::awaitable<bool> { co_return (co_await sem.acquire()).has_value(); }()));
  EXPECT_FALSE(sem.try_acquire());
}

// A holder releases just as a waiter's limit runs out, many times over. Whichever side wins, the
// permit must come back: either the waiter got it in time and dropped it, or it was withdrawn, or
// it was handed over as the waiter gave up and went back with the abandoned result.
TEST(AsyncSemaphore, PermitHandedToTimedOutWaiterGoesBack) {
  test::IoRunner io(3);
  AsyncSemaphore sem(1);
  std::mt19937 rng(12345);
  int in_time = 0;
  for (int i = 0; i < 300; ++i) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held) << i;
    const auto hold_us = std::chrono::microseconds(rng() % 1500);
    std::thread releaser([&held, hold_us] {
      std::this_thread::sleep_for(hold_us);
      held->release();
    });
    auto got = io.run(timeout::race(1, sem.acquire()));
    // The thread uses held by reference, so it must end before held leaves scope.
    releaser.join();
    if (got) ++in_time;
    // A result won in time still holds the permit, which has to be dropped before available() can
    // reach 1.
    got.reset();
    wait_until([&] { return sem.available() == 1; });
    ASSERT_EQ(sem.available(), 1u) << "iteration " << i;
    ASSERT_EQ(sem.waiting(), 0u);
  }
  RecordProperty("in_time", in_time);
}

TEST(AsyncMutex, SerialisesHoldersAcrossWaits) {
  test::IoRunner io(3);
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) {
    done.push_back(asio::co_spawn(io.context(), [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 5; ++k) {
        auto guard = co_await mutex.lock();
        // The counters are plain ints guarded by the mutex alone. The guard spans the timer wait,
        // so a second holder would raise inside to 2 and max_inside would keep it.
        max_inside = std::max(max_inside, ++inside);
        asio::steady_timer t(co_await asio::this_coro::executor, 100us);
        co_await t.async_wait(asio::use_awaitable);
        ++total;
        --inside;
      }
    }, asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 100);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace qvn
