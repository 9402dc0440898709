#include "base/timeout.hpp"

#include "support/io_runner.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(Timeout, Compiles) {
  test::IoRunner io;
  auto r = io.run(timeout::race(50, []() -> boost::asio::awaitable<int> { co_return 3; }()));
  EXPECT_EQ(r, 3);
}

}  // namespace
}  // namespace qvn
