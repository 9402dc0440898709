#include "host/app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "conn/runtime.hpp"
#include "host/host.hpp"
#include "support/event_log.hpp"
#include "support/io_runner.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// A host loop's state on a real runtime, driven message by message from the test.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    options.shutdown_grace = 100ms;
    app.emplace(log.emitter(), channel.first, host, **runtime, options);
  }

  // A confirmation request as a folder's tool core sends it; the receiver gets the answer.
  OneShot<ConfirmAnswer>::Receiver ask(const std::string& command) {
    auto [responder, answer] = OneShot<ConfirmAnswer>::make(ConfirmAnswer::Refuse);
    app->handle(msg::Confirm{ConfirmRequest{command, std::nullopt, "/w"}, "/w", std::move(responder)});
    return std::move(answer);
  }

  test::EventLog log;
  std::pair<serve::Tx, serve::Rx> channel = serve::channel();
  std::shared_ptr<const Host> host = std::make_shared<const Host>(
      Host::create("/home/u", host::support_dir("/home/u"), DeviceIdentity("id-1"), false, {}));
  Expected<std::unique_ptr<HostRuntime>> runtime = runtime::host_runtime();
  AppOptions options;
  std::optional<App> app;
  test::IoRunner io;
};

TEST_F(AppTest, LaterShutdownCommandsKeepTheFirstDeadline) {
  EXPECT_FALSE(app->shutdown_at());
  app->handle(msg::Command{host_command::Shutdown{}});
  const auto first = app->shutdown_at();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(5ms);
  app->handle(msg::Command{host_command::HandleDropped{}});
  app->handle(msg::Command{host_command::Abort{}});
  app->handle(msg::Command{host_command::Shutdown{}});
  EXPECT_EQ(app->shutdown_at(), first);
}

TEST_F(AppTest, ShutdownRefusesOpenAndNewConfirmations) {
  auto open = ask("echo open");
  ASSERT_EQ(log.of<host_event::confirm>().size(), 1u);
  app->handle(msg::Command{host_command::Shutdown{}});
  EXPECT_EQ(io.run(open.receive()), ConfirmAnswer::Refuse);

  auto late = ask("echo late");
  EXPECT_EQ(io.run(late.receive()), ConfirmAnswer::Refuse);
  EXPECT_EQ(log.of<host_event::confirm>().size(), 1u);  // no id and no event for the late one
  app->handle(msg::Command{host_command::Answer{1, ConfirmAnswer::RunOnce}});  // no longer open
}

}  // namespace
}  // namespace qvn
