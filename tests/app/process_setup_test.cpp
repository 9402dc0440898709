/*
 * Checks the process-wide setup that ProcessSetup makes: the key moved out of the environment,
 * SIGPIPE ignored, SIGTERM and SIGINT turned into bytes to read. The tests call apply() themselves
 * and then ask the system what changed. The taken key and the signal pipe belong to the whole
 * process, so what one test leaves there the next one in the same run finds.
 */
#include "app/process_setup.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace qvn::app {
namespace {

bool readable(int fd) {
  // With a timeout of 0 poll only looks and does not wait: false means nothing to read at this
  // moment.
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

// The key given at start leaves no trace in /proc/self/environ: the test program runs itself again
// with the key in its starting environment, and that run looks.
TEST(ProcessSetup, TheStartingEnvironmentKeepsNoTraceOfTheKey) {
  if (std::getenv("QVN_TEST_ENVIRON_CHILD") != nullptr) {
    ProcessSetup::apply();
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching for the tail of dev-key-3f9a also finds a value whose beginning alone was
    // overwritten.
    std::printf("%s\n", environ_text.find("key-3f9a") == std::string::npos ? "clean" : "seen");
    std::printf("%s\n", ProcessSetup::dev_api_key().value_or("none").c_str());
    return;
  }
  // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  test::ChildProcess child({self, "--gtest_filter=ProcessSetup.TheStartingEnvironmentKeepsNoTraceOfTheKey"},
                           {"QVN_TEST_ENVIRON_CHILD=1", "QVN_COMPANION_API_KEY=dev-key-3f9a"});
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  // gtest prints its own lines to the same output, so each answer is looked for among all of them.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "clean"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dev-key-3f9a"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "seen"), lines.end());
}

TEST(ProcessSetup, IgnoresSigpipe) {
  ProcessSetup::apply();
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Under the default action of SIGPIPE this write would end the test program instead of returning
  // -1.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(ProcessSetup, SigtermAndSigintBecomeBytesOnTheSelfPipeInsteadOfEndingTheProcess) {
  ProcessSetup::apply();
  // Drains bytes of earlier signals, so that the count of 2 below belongs to this test alone.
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
