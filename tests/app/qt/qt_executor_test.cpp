/*
 * Checks that closures given to a QtExecutor wait for the Qt event loop, run there in posting
 * order or after their delay, and vanish when the executor is destroyed. Each test makes the
 * shared QApplication first, posts closures that record what happened, then pumps events with
 * run_until and compares the record.
 */
#include "app/qt/qt_executor.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/qt_app.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or the limit.
void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
}

TEST(QtExecutor, PostedWorkRunsOnTheEventLoopInOrderAndDelayedWorkAfterItsDelay) {
  test::qt_app();
  QtExecutor executor;
  std::vector<std::string> order;
  const auto start = executor.now();
  Executor::Clock::time_point late_at{};
  executor.post_after(120ms, [&] {
    order.push_back("late");
    late_at = executor.now();
  });
  executor.post_after(40ms, [&] { order.push_back("soon"); });
  // "from-first" is posted while "first" runs, when "second" is already queued, so it comes third.
  executor.post([&] {
    order.push_back("first");
    executor.post([&] { order.push_back("from-first"); });
  });
  executor.post([&] { order.push_back("second"); });
  EXPECT_TRUE(order.empty()) << "nothing runs before the event loop does";
  run_until([&] { return order.size() == 5; });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "from-first", "soon", "late"}));
  EXPECT_GE(late_at - start, 120ms);
}

TEST(QtExecutor, WorkPostedFromAnotherThreadRunsOnTheGuiThread) {
  test::qt_app();
  QtExecutor executor;
  std::thread::id ran_on;
  // The poster has ended before any event is processed, so an id equal to this thread's can only
  // come from the closure having run in the loop below.
  std::thread poster([&] { executor.post([&] { ran_on = std::this_thread::get_id(); }); });
  poster.join();
  run_until([&] { return ran_on != std::thread::id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(QtExecutor, PendingWorkIsDroppedWithTheExecutor) {
  test::qt_app();
  bool ran = false;
  {
    QtExecutor executor;
    executor.post([&] { ran = true; });
    executor.post_after(10ms, [&] { ran = true; });
  }
  bool waited = false;
  // 50 ms outlasts the 10 ms delay, so a surviving closure would have set ran by then.
  QTimer::singleShot(50, [&] { waited = true; });
  run_until([&] { return waited; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qvn::app
