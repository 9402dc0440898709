#include "browser/scheduler.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/io_runner.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The turns that have reached the scheduler and not ended, admitted or waiting.
std::size_t live_turns(BrowserScheduler& scheduler) {
  const auto locked = scheduler.lock();
  std::size_t n = 0;
  for (const auto& [key, ids] : locked.state.task_queues) n += ids.size();
  return n;
}

// One request waiting for its turn on the test's io threads; the test holds the turn once it is
// admitted and ends it by dropping it, or abandons the request while it waits. The constructor
// returns once the request has reached the scheduler, so requests made one after another arrive
// in that order however the io threads are scheduled.
class Request {
 public:
  Request(test::IoRunner& io, const std::shared_ptr<BrowserScheduler>& scheduler, std::string key)
      : io_(io), cancel_(std::make_shared<asio::cancellation_signal>()) {
    const std::size_t before = live_turns(*scheduler);
    auto promise = std::make_shared<std::promise<Turn>>();
    admitted_ = promise->get_future();
    const auto wait = [](std::shared_ptr<BrowserScheduler> s, std::string k,
                         std::shared_ptr<std::promise<Turn>> p) -> asio::awaitable<void> {
      p->set_value(co_await s->run(std::move(k)));
    };
    asio::co_spawn(io.executor(), wait(scheduler, std::move(key), promise),
                   // The signal lives until the request has ended.
                   asio::bind_cancellation_slot(cancel_->slot(), [promise, keep = cancel_](std::exception_ptr e) {
                     if (e) promise->set_exception(e);
                   }));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (live_turns(*scheduler) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // Whether the turn was admitted within the wait; keeps it.
  bool admitted(std::chrono::milliseconds wait = 2s) {
    if (turn_) return true;
    if (admitted_.wait_for(wait) != std::future_status::ready) return false;
    turn_.emplace(admitted_.get());
    return true;
  }
  bool waiting() { return !admitted(50ms); }
  void finish() { turn_.reset(); }
  // Cancels the wait for admission and waits until the request is gone.
  void abandon() {
    asio::post(io_.executor(), [c = cancel_] { c->emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(admitted_.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(admitted_.get(), boost::system::system_error);
  }

 private:
  test::IoRunner& io_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  std::future<Turn> admitted_;
  std::optional<Turn> turn_;
};

void expect_idle(BrowserScheduler& scheduler) {
  const auto locked = scheduler.lock();
  EXPECT_TRUE(locked.state.queue.empty());
  EXPECT_TRUE(locked.state.running.empty());
  EXPECT_TRUE(locked.state.task_queues.empty());
}

TEST(BrowserScheduler, RequestsOfOneTaskRunInArrivalOrder) {
  test::IoRunner io;
  const auto scheduler = BrowserScheduler::create();
  Request a1(io, scheduler, "A");
  ASSERT_TRUE(a1.admitted());
  Request a2(io, scheduler, "A");
  ASSERT_TRUE(a2.waiting());
  Request a3(io, scheduler, "A");
  Request b1(io, scheduler, "B");
  EXPECT_TRUE(b1.admitted());  // other tasks run beside it
  EXPECT_TRUE(scheduler->is_running("A"));
  a1.finish();
  EXPECT_TRUE(a2.admitted());
  EXPECT_TRUE(a3.waiting());
  a2.finish();
  EXPECT_TRUE(a3.admitted());
  a3.finish();
  b1.finish();
  EXPECT_FALSE(scheduler->is_running("A"));
  expect_idle(*scheduler);
}

TEST(BrowserScheduler, AtMostThreeTasksAdmittedFirstComeFirstServed) {
  test::IoRunner io;
  const auto scheduler = BrowserScheduler::create();
  Request a(io, scheduler, "A"), b(io, scheduler, "B"), c(io, scheduler, "C");
  ASSERT_TRUE(a.admitted() && b.admitted() && c.admitted());
  Request d(io, scheduler, "D");
  ASSERT_TRUE(d.waiting());
  Request e(io, scheduler, "E");
  ASSERT_TRUE(e.waiting());
  EXPECT_FALSE(scheduler->is_running("D"));
  b.finish();  // any of the three
  EXPECT_TRUE(d.admitted());
  EXPECT_TRUE(e.waiting());
  {
    const auto locked = scheduler->lock();
    EXPECT_EQ(locked.state.running, (std::vector<std::string>{"A", "C", "D"}));
  }
  a.finish();
  EXPECT_TRUE(e.admitted());
  c.finish();
  d.finish();
  e.finish();
  expect_idle(*scheduler);
}

TEST(BrowserScheduler, AbandonedRequestsLeaveNoTrace) {
  test::IoRunner io;
  const auto scheduler = BrowserScheduler::create();
  Request a1(io, scheduler, "A"), b(io, scheduler, "B"), c(io, scheduler, "C");
  ASSERT_TRUE(a1.admitted() && b.admitted() && c.admitted());
  Request a2(io, scheduler, "A");  // behind its own task
  Request a3(io, scheduler, "A");
  Request d(io, scheduler, "D");  // heading the global queue
  Request e(io, scheduler, "E");
  ASSERT_TRUE(a2.waiting() && d.waiting() && e.waiting());

  a2.abandon();
  d.abandon();
  b.finish();
  EXPECT_TRUE(e.admitted());  // moved up past the abandoned head
  a1.finish();
  EXPECT_TRUE(a3.admitted());  // the abandoned one in between is skipped
  for (Request* r : {&a3, &c, &e}) r->finish();
  expect_idle(*scheduler);
}

TEST(BrowserScheduler, CancelledRunningWorkReleasesItsTurn) {
  test::IoRunner io;
  const auto scheduler = BrowserScheduler::create();
  // A run that holds its turn across a long step and is cancelled during it.
  const auto work = [](std::shared_ptr<BrowserScheduler> s, std::shared_ptr<std::promise<void>> started)
      -> asio::awaitable<void> {
    Turn turn = co_await s->run("A");
    started->set_value();
    asio::steady_timer long_step(co_await asio::this_coro::executor, 1h);
    co_await long_step.async_wait(asio::use_awaitable);
  };
  asio::cancellation_signal cancel;
  auto started = std::make_shared<std::promise<void>>();
  std::promise<void> ended;
  asio::co_spawn(io.executor(), work(scheduler, started),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
  ASSERT_EQ(started->get_future().wait_for(2s), std::future_status::ready);
  Request next(io, scheduler, "A");
  ASSERT_TRUE(next.waiting());
  EXPECT_TRUE(scheduler->is_running("A"));
  asio::post(io.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(next.admitted());
  next.finish();
  expect_idle(*scheduler);
}

TEST(BrowserScheduler, StopReachesOnlyRunsStartedBeforeIt) {
  test::IoRunner io;
  const auto scheduler = BrowserScheduler::create();
  const StopCheck before = scheduler->stop_check();
  EXPECT_FALSE(before.stopped());
  auto waiting = io.spawn(before.wait());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  scheduler->request_stop();
  EXPECT_TRUE(before.stopped());
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  io.run(before.wait());  // already stopped: at once

  const StopCheck after = scheduler->stop_check();
  EXPECT_FALSE(after.stopped());
  auto later = io.spawn(after.wait());
  EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
  scheduler->request_stop();
  EXPECT_EQ(later.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(scheduler->lock().state.generation, 2u);
}

TEST(BrowserScheduler, ArmedReleaseWaitSeesAReleaseBeforeItWaits) {
  test::IoRunner io;
  const auto scheduler = BrowserScheduler::create();
  auto armed = scheduler->next_release();
  { Request r(io, scheduler, "A"); ASSERT_TRUE(r.admitted()); }  // admitted and ended
  auto waited = io.spawn(armed.wait());
  EXPECT_EQ(waited.wait_for(2s), std::future_status::ready);
}

// Many runs of a few tasks on four threads: never more than three tasks at once, never two runs
// of one task at once, every run finishes and nothing is left behind.
TEST(BrowserScheduler, ConcurrentRunsKeepTheLimits) {
  test::IoRunner io(4);
  const auto scheduler = BrowserScheduler::create();
  std::mutex mutex;
  std::map<std::string, int> active;
  int max_tasks = 0;
  bool same_task_overlap = false;
  std::atomic<int> done{0};
  const int runs = 400;
  std::mt19937 rng(7);
  auto run = [&](std::string key, int pause_us) -> asio::awaitable<void> {
    Turn turn = co_await scheduler->run(key);
    {
      std::lock_guard lock(mutex);
      if (++active[key] > 1) same_task_overlap = true;
      max_tasks = std::max(max_tasks, static_cast<int>(std::count_if(active.begin(), active.end(),
                                                                     [](const auto& kv) { return kv.second > 0; })));
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(pause_us));
    co_await pause.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(mutex);
      --active[key];
    }
    ++done;
  };
  for (int i = 0; i < runs; ++i) {
    std::string key = "T";
    key += std::to_string(rng() % 6);
    asio::co_spawn(io.executor(), run(std::move(key), static_cast<int>(rng() % 300)), [](std::exception_ptr) {});
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < runs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, runs);
  EXPECT_LE(max_tasks, 3);
  EXPECT_EQ(max_tasks, 3);  // the limit is reached, not undershot
  EXPECT_FALSE(same_task_overlap);
  expect_idle(*scheduler);
}

}  // namespace
}  // namespace qvn
