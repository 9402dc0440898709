#include "base/notify.hpp"

#include "base/timeout.hpp"
#include "support/io_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;

TEST(Notify, NotificationBetweenCheckAndWaitIsNotLost) {
  test::IoRunner io;
  Notify n;
  const auto seen = n.epoch();
  n.notify_all();  // lands after the check, before the wait
  EXPECT_EQ(io.run(timeout::race(2000, n.wait(seen))), seen + 1);
}

TEST(Notify, WakesEveryWaiterAndWithdrawsTimedOutOnes) {
  test::IoRunner io;
  Notify n;
  const auto seen = n.epoch();
  EXPECT_EQ(io.run(timeout::race(10, n.wait(seen))), std::nullopt);
  std::vector<std::future<std::uint64_t>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(asio::co_spawn(io.context(), n.wait(seen), asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n.notify_all();
  for (auto& w : waiters) EXPECT_EQ(w.get(), seen + 1);
}

// A producer on another thread sets a flag and notifies; the consumer checks the flag and waits
// by epoch. Any lost wake-up would leave the consumer stuck until the race limit.
TEST(Notify, NoLostWakeUpsUnderRepeatedHandOff) {
  test::IoRunner io(2);
  Notify n;
  std::atomic<int> produced{0};
  const int kRounds = 500;
  std::thread producer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      produced.store(i);
      n.notify_all();
      if (i % 50 == 0) std::this_thread::yield();
    }
  });
  auto consumer = [&]() -> asio::awaitable<bool> {
    auto seen = n.epoch();
    while (produced.load() < kRounds) {
      auto next = co_await timeout::race(5000, n.wait(seen));
      if (!next) co_return false;
      seen = *next;
    }
    co_return true;
  };
  EXPECT_TRUE(io.run(consumer()));
  producer.join();
}

}  // namespace
}  // namespace qvn
