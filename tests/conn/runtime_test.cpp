#include "conn/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/lateness.hpp"

namespace qvn {
namespace {

TEST(HostRuntime, RunsOneWorkerAndABlockingPoolBesideIt) {
  auto rt = runtime::host_runtime();
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->worker_count(), 1u);
  // Every handler runs on the one worker, which is not the caller's thread; a handler that waits
  // for blocking work is answered by a pool thread while the worker waits.
  std::promise<std::thread::id> ida, idb;
  boost::asio::post((*rt)->executor(), [&] { ida.set_value(std::this_thread::get_id()); });
  boost::asio::post((*rt)->executor(), [&] {
    std::promise<std::thread::id> pool_id;
    (*rt)->blocking_pool().execute([&] { pool_id.set_value(std::this_thread::get_id()); });
    const auto pool_thread = pool_id.get_future().get();
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    idb.set_value(std::this_thread::get_id());
  });
  auto fa = ida.get_future(), fb = idb.get_future();
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto worker = fa.get();
  EXPECT_EQ(worker, fb.get());
  EXPECT_NE(worker, std::this_thread::get_id());

  std::promise<int> ran;
  EXPECT_TRUE((*rt)->blocking_pool().execute([&] { ran.set_value(7); }));
  EXPECT_EQ(ran.get_future().get(), 7);
}

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking task that does not end until the test lets it.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<bool> ended{false};

  int wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
    ended = true;
    return 1;
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Whether the peer of an accepted connection sees it end (EOF or reset) within `limit`.
bool ends_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(HostRuntime, ShutdownClosesTheSocketsOfTheEndedHostWhileBlockingWorkStillRuns) {
  asio::io_context peer_io;
  tcp::acceptor listener(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  auto made = runtime::host_runtime();
  ASSERT_TRUE(made) << made.error();
  HostRuntime& rt = **made;
  auto latch = std::make_shared<Latch>();

  // One task holds a connection while it awaits blocking work that never ends in time; another
  // holds one in a pending read, with a timer beside it.
  const auto awaiting = [&rt, latch, port]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries a second time when
    // a suspended coroutine's frame is destroyed, which is what the shutdown does here.
    auto work = [latch] { return latch->wait(); };
    co_await rt.blocking_pool().submit(std::move(work));
  };
  const auto reading = [port]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    asio::steady_timer timer(socket.get_executor(), std::chrono::hours(1));
    timer.async_wait(asio::detached);
    char byte;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
  };
  asio::co_spawn(rt.executor(), awaiting(), asio::detached);
  tcp::socket first = listener.accept();
  asio::co_spawn(rt.executor(), reading(), asio::detached);
  tcp::socket second = listener.accept();
  std::this_thread::sleep_for(50ms);  // the first task is now waiting for its blocking work

  const auto started = std::chrono::steady_clock::now();
  rt.shutdown_for(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms + test::kLoadLateness);  // the work never ends
  EXPECT_TRUE(ends_within(first.native_handle(), test::kLoadLateness)) << "the awaiting task's connection";
  EXPECT_TRUE(ends_within(second.native_handle(), test::kLoadLateness)) << "the reading task's connection";
  EXPECT_FALSE(latch->ended);

  latch->release();  // the stuck work ends on its own; its result goes nowhere
  made->reset();
  for (int i = 0; i < 100 && !latch->ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(latch->ended);
}

}  // namespace
}  // namespace qvn
