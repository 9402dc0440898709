#include "base/one_shot.hpp"

#include "base/timeout.hpp"
#include "support/io_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qvn {
namespace {

namespace asio = boost::asio;
enum class Answer { Yes, Refuse };

TEST(OneShot, SentValueArrivesOnce) {
  test::IoRunner io;
  auto [tx, rx] = OneShot<std::string>::make("fallback");
  EXPECT_TRUE(tx.send("value"));
  EXPECT_EQ(io.run(rx.receive()), "value");
  EXPECT_THROW(io.run(rx.receive()), std::logic_error);
}

TEST(OneShot, DroppedSenderGivesTheFallback) {
  test::IoRunner io;
  {
    auto [tx, rx] = OneShot<Answer>::make(Answer::Refuse);
    { auto gone = std::move(tx); }
    EXPECT_EQ(io.run(rx.receive()), Answer::Refuse);
  }
  {
    // Dropped while the receiver already waits.
    auto [tx, rx] = OneShot<Answer>::make(Answer::Refuse);
    auto waiting = asio::co_spawn(io.context(), rx.receive(), asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread([t = std::move(tx)]() mutable { auto gone = std::move(t); }).join();
    EXPECT_EQ(waiting.get(), Answer::Refuse);
  }
}

TEST(OneShot, SendToGoneReceiverReportsFalse) {
  auto [tx, rx] = OneShot<int>::make(0);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

// Senders on other threads race to answer or drop while the receiver waits or times out and
// waits again: the receiver always ends with exactly the sent value or the fallback.
TEST(OneShot, SendAndDropRacesWithTimedOutWaits) {
  test::IoRunner io(2);
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = OneShot<int>::make(-1);
    const bool answer = i % 2 == 0;
    std::thread sender([t = std::move(tx), answer, i]() mutable {
      if (i % 3 == 0) std::this_thread::yield();
      if (answer) t.send(i);
    });
    auto got = io.run([](OneShot<int>::Receiver r) -> asio::awaitable<int> {
      for (;;) {
        if (auto v = co_await timeout::race(1, r.receive())) co_return *v;
      }
    }(std::move(rx)));
    sender.join();
    ASSERT_EQ(got, answer ? i : -1) << i;
  }
}

}  // namespace
}  // namespace qvn
