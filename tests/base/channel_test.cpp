/*
 * Tests Channel as a queue between ordinary threads that call send() and coroutines that await
 * receive(). Values sent before close() can still be received, after which receive() yields
 * nullopt. Other cases check that a waiting receiver is woken, that one withdrawn by a time limit
 * takes no value with it, and that the order of each sender survives when several send at once.
 */
#include "base/channel.hpp"

#include "base/timeout.hpp"
#include "support/io_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;

TEST(Channel, DeliversInOrderThenNulloptAfterCloseAndDrain) {
  test::IoRunner io;
  Channel<std::unique_ptr<int>> ch;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.send(std::make_unique<int>(i)));
  ch.close();
  EXPECT_FALSE(ch.send(std::make_unique<int>(99)));
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await ch.receive()) got.push_back(**v);
    co_return got;
  };
  EXPECT_EQ(io.run(drain()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(io.run(ch.receive()), std::nullopt);  // stays drained
}

TEST(Channel, WaitingReceiverIsWokenBySendAndByClose) {
  test::IoRunner io;
  Channel<std::string> ch;
  auto first = asio::co_spawn(io.context(), ch.receive(), asio::use_future);
  // Lets the receiver suspend first; otherwise the value could already be queued and no wakeup
  // would be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ch.send("a");
  EXPECT_EQ(first.get(), "a");
  auto second = asio::co_spawn(io.context(), ch.receive(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ch.close();
  EXPECT_EQ(second.get(), std::nullopt);
}

// A receive that timed out must not swallow a later value.
TEST(Channel, TimedOutReceiveLosesNothing) {
  test::IoRunner io;
  Channel<int> ch;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(io.run(timeout::race(1, ch.receive())), std::nullopt);
    ch.send(i);
    // The outer optional is empty on a time-out, the inner one on a closed channel. A stale
    // receiver left from the timed-out call would have taken i.
    EXPECT_EQ(io.run(timeout::race(2000, ch.receive())), std::optional<std::optional<int>>(i));
  }
}

TEST(Channel, ManyProducersOneConsumerKeepsEveryValue) {
  test::IoRunner io(2);
  Channel<int> ch;
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
    });
  }
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> last(kProducers, -1);
    int count = 0;
    bool ordered = true;
    while (count < kProducers * kEach) {
      auto v = co_await ch.receive();
      // Producer 2 sends 1000 to 1499, so 1234 / 500 gives 2 back. Starting last at -1 lets a
      // first value of 0 count as in order.
      const int p = *v / kEach;
      ordered = ordered && *v > last[p];
      last[p] = *v;
      ++count;
    }
    co_return std::vector<int>{count, ordered ? 1 : 0};
  };
  const auto result = io.run(consume());
  for (auto& t : producers) t.join();
  EXPECT_EQ(result[0], kProducers * kEach);
  EXPECT_EQ(result[1], 1);  // each producer's values arrive in the order it sent them
}

}  // namespace
}  // namespace qvn
