/*
 * Exercises BlockingPool, which runs blocking calls on its own threads and hands the results to
 * coroutines on an io_context. Tasks park on a Latch, so a test can hold threads busy, look at
 * thread_count() and idle_count(), and then let them go. Further cases cover tasks abandoned by a
 * time limit, threads that cannot be started and shutdown with a task still stuck. Latches and
 * flags are captured by reference, so the tests wait for their tasks to get past them before
 * returning.
 */
#include "base/blocking_pool.hpp"

#include "base/fault.hpp"
#include "base/timeout.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A gate that blocking tasks wait on until the test opens it.
class Latch {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    // open_ stays true once set, so a task that arrives after open() passes straight through, and
    // the predicate also covers spurious wakeups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

using test::eventually;

TEST(BlockingPool, RunsOffTheIoThreadsAndPassesValuesAndExceptions) {
  test::IoRunner io;
  BlockingPool pool;
  const auto caller = io.run([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  const auto worker = io.run(pool.submit([] { return std::this_thread::get_id(); }));
  EXPECT_NE(worker, caller);
  EXPECT_EQ(io.run(pool.submit([] { return 42; })), 42);
  EXPECT_THROW(io.run(pool.submit([]() -> int { throw std::runtime_error("disk"); })), std::runtime_error);
}

TEST(BlockingPool, StartsThreadsOnDemandUpToTheLimitAndRetiresIdleOnes) {
  test::IoRunner io;
  BlockingPool pool({.max_threads = 3, .idle_timeout = 20ms});
  EXPECT_EQ(pool.thread_count(), 0u);
  Latch latch;
  std::atomic<int> started{0};
  std::vector<std::future<int>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(asio::co_spawn(io.context(), pool.submit([&, i] {
      ++started;
      latch.wait();
      return i;
    }), asio::use_future));
  }
  EXPECT_TRUE(eventually([&] { return started == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 3);  // two wait for a free thread
  EXPECT_EQ(pool.thread_count(), 3u);
  latch.open();
  // Three tasks leave the latch, and the two queued ones then run on the freed threads and find it
  // open.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(io.run(pool.submit([] { return 1; })), 1);  // and starts again
}

// After a burst, tasks that come one at a time go to the thread idle for the shortest time: one
// thread serves them all, warm, and the others retire.
TEST(BlockingPool, ATrickleOfTasksKeepsOneThreadAndLetsTheOthersRetire) {
  test::IoRunner io;
  BlockingPool pool({.max_threads = 4, .idle_timeout = 150ms});
  Latch latch;
  std::vector<std::future<int>> burst;
  for (int i = 0; i < 4; ++i) {
    burst.push_back(asio::co_spawn(io.context(), pool.submit([&latch] {
      latch.wait();
      return 0;
    }), asio::use_future));
  }
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 4; }));
  latch.open();
  for (auto& f : burst) f.get();

  std::set<std::thread::id> late;
  for (int i = 0; i < 30; ++i) {
    const auto id = io.run(pool.submit([] { return std::this_thread::get_id(); }));
    // At i = 20 at least 400 ms have passed since the burst, well over the 150 ms idle limit, so
    // surplus threads are gone. Handing tasks round all four would let each thread rest for about
    // 80 ms, and none would retire.
    if (i >= 20) late.insert(id);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(late.size(), 1u);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, AbandonedWaitLeavesTheTaskRunning) {
  test::IoRunner io;
  BlockingPool pool;
  Latch latch;
  std::atomic<bool> finished{false};
  const auto r = io.run(timeout::race(10, pool.submit([&] {
    latch.wait();
    finished = true;
    return 1;
  })));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_FALSE(finished);
  latch.open();
  // Waiting here also keeps latch and finished alive until the abandoned task is done with them;
  // they are destroyed before the pool.
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

// Starts threads as the system would until `refuse` is set, then fails as it does under a
// process limit.
struct RefusingStarter {
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  BlockingPool::ThreadStarter starter() const {
    // The closure shares the flag, so flipping refuse later also changes the starter already
    // handed to the pool.
    return [refuse = refuse](std::function<void()> entry) {
      if (*refuse) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
      return std::thread(std::move(entry));
    };
  }
};

TEST(BlockingPool, ATaskWithoutAThreadFailsAloneAndNeverRunsLater) {
  std::atomic<int> faults{0};
  fault::set_handler([&](const fault::Fault&) { ++faults; });
  test::IoRunner io;
  RefusingStarter limit;
  BlockingPool pool(BlockingPool::Options{.max_threads = 4, .start_thread = limit.starter()});
  Latch latch;
  auto busy = asio::co_spawn(io.context(), pool.submit([&] {
    latch.wait();
    return 1;
  }), asio::use_future);
  // One thread and none idle means the first task has been taken up, so the next one needs a new
  // thread.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1 && pool.idle_count() == 0; }));

  *limit.refuse = true;
  std::atomic<int> refused_ran{0};
  EXPECT_THROW(io.run(pool.submit([&] { return ++refused_ran; })), BlockingPool::Dropped);
  EXPECT_FALSE(pool.execute([&] { ++refused_ran; }));

  latch.open();  // the busy thread comes free and would take anything still queued
  EXPECT_EQ(busy.get(), 1);
  // While refuse is set, a task submitted before the thread is idle would be dropped.
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  EXPECT_EQ(io.run(pool.submit([] { return 7; })), 7);  // an idle thread needs no new one
  *limit.refuse = false;
  EXPECT_EQ(io.run(pool.submit([] { return 8; })), 8);
  // Read after tasks 7 and 8 have gone through the pool, by which time a refused task left in the
  // queue would have had its turn.
  EXPECT_EQ(refused_ran, 0);
  EXPECT_EQ(faults, 0);
  // The handler refers to the local faults counter, so it must not outlive this test.
  fault::set_handler({});
}

TEST(BlockingPool, ShutdownDropsQueuedTasksAndBoundsTheWait) {
  test::IoRunner io;
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.max_threads = 1});
  Latch latch;
  std::atomic<bool> queued_ran{false};
  auto running = asio::co_spawn(io.context(), pool->submit([&] {
    latch.wait();
    return 1;
  }), asio::use_future);
  EXPECT_TRUE(eventually([&] { return pool->idle_count() == 0 && pool->thread_count() == 1; }));
  auto queued = asio::co_spawn(io.context(), pool->submit([&] {
    queued_ran = true;
    return 2;
  }), asio::use_future);
  // co_spawn returns at once; the pause lets the second task reach the queue before the shutdown.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pool->shutdown_for(20ms));  // the running task is stuck
  EXPECT_THROW(queued.get(), BlockingPool::Dropped);
  EXPECT_FALSE(pool->execute([] {}));
  pool.reset();  // does not wait for the detached thread
  latch.open();
  EXPECT_EQ(running.get(), 1);
  EXPECT_FALSE(queued_ran);
}

TEST(BlockingPool, ATaskLeftRunningByABoundedShutdownCompletesIntoItsAnchoredContext) {
  auto io = std::make_shared<asio::io_context>();
  const std::weak_ptr<asio::io_context> context_alive = io;
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.max_threads = 1});
  pool->anchor(io);
  Latch latch;
  std::atomic<bool> started{false};
  asio::co_spawn(*io, pool->submit([&] {
    started = true;
    latch.wait();
    return 1;
  }), asio::detached);
  // Runs the context just long enough for submit() to hand over the task; afterwards no thread
  // runs it, and the coroutine stays suspended.
  std::thread runner([&io] { io->run_for(50ms); });
  runner.join();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_FALSE(pool->shutdown_for(10ms));
  pool.reset();
  io.reset();  // the owner is gone; the stuck task still completes into the context
  EXPECT_FALSE(context_alive.expired());
  latch.open();
  // The weak pointer expires once the finished task has let go of the last reference to the
  // context.
  EXPECT_TRUE(eventually([&] { return context_alive.expired(); }));
}

}  // namespace
}  // namespace qvn
