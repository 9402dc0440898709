#include "conn/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

namespace qvn {
namespace {

TEST(HostRuntime, RunsTwoWorkersAndABlockingPool) {
  auto rt = runtime::host_runtime();
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->worker_count(), 2u);
  // Two handlers that wait for each other finish only when both workers run.
  std::promise<void> a, b;
  auto fa = a.get_future().share(), fb = b.get_future().share();
  std::promise<std::thread::id> ida, idb;
  boost::asio::post((*rt)->executor(), [&] { ida.set_value(std::this_thread::get_id()); a.set_value(); fb.wait(); });
  boost::asio::post((*rt)->executor(), [&] { idb.set_value(std::this_thread::get_id()); b.set_value(); fa.wait(); });
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(ida.get_future().get(), idb.get_future().get());

  std::promise<int> ran;
  EXPECT_TRUE((*rt)->blocking_pool().execute([&] { ran.set_value(7); }));
  EXPECT_EQ(ran.get_future().get(), 7);
}

}  // namespace
}  // namespace qvn
