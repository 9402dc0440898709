#include "app/process_setup.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace qvn::app {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ProcessSetup, TakesTheDevelopmentKeyOutOfTheEnvironmentAtEveryCall) {
  ::setenv("QVN_COMPANION_API_KEY", "", 1);
  ProcessSetup::apply();
  EXPECT_EQ(ProcessSetup::dev_api_key(), std::optional<std::string>("")) << "an empty key is still taken";
  EXPECT_EQ(std::getenv("QVN_COMPANION_API_KEY"), nullptr);

  ::setenv("QVN_COMPANION_API_KEY", "dev-key", 1);
  ProcessSetup::apply();
  EXPECT_EQ(ProcessSetup::dev_api_key(), "dev-key");
  EXPECT_EQ(std::getenv("QVN_COMPANION_API_KEY"), nullptr);

  ProcessSetup::apply();
  EXPECT_EQ(ProcessSetup::dev_api_key(), "dev-key") << "an unset variable leaves the key taken before";
}

TEST(ProcessSetup, IgnoresSigpipe) {
  ProcessSetup::apply();
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(ProcessSetup, SigtermAndSigintBecomeBytesOnTheSelfPipeInsteadOfEndingTheProcess) {
  ProcessSetup::apply();
  ProcessSetup::take_signals();
  ASSERT_GE(ProcessSetup::signal_fd(), 0);
  EXPECT_FALSE(readable(ProcessSetup::signal_fd()));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(readable(ProcessSetup::signal_fd()));
  EXPECT_EQ(ProcessSetup::take_signals(), 2);
  EXPECT_FALSE(readable(ProcessSetup::signal_fd()));
  EXPECT_EQ(ProcessSetup::take_signals(), 0);
}

}  // namespace
}  // namespace qvn::app
