/*
 * Checks how each end of the command channel learns that the other is gone: a send fails once the
 * receiver is destroyed, and a receive ends without a value once the last sender is.
 */
#include <gtest/gtest.h>

#include "host/serve.hpp"
#include "support/io_runner.hpp"

namespace qvn {
namespace {

TEST(ServeChannel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = serve::channel();
  EXPECT_TRUE(tx.send(host_command::Shutdown{}));
  {
    serve::Rx moved = std::move(rx);
    auto first = moved.try_receive();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<host_command::Shutdown>(std::get<msg::Command>(*first).command));
  }
  EXPECT_FALSE(tx.send(host_command::Abort{}));
}

TEST(ServeChannel, ReceiverSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = serve::channel();
  {
    // Copying and reassigning senders leaves the channel open.
    const serve::Tx copy = tx;
    EXPECT_TRUE(copy.send(host_command::Connect{"/a"}));
    tx = copy;
  }
  EXPECT_TRUE(rx.try_receive());
  { auto gone = std::move(tx); }
  test::IoRunner io;
  const auto end = io.run(rx.receive());
  EXPECT_FALSE(end.has_value());
}

}  // namespace
}  // namespace qvn
