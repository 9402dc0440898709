#include "ffi/cloexec.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

TEST(Cloexec, InstalledOnceAndNoInheritableDescriptorReachesTheChild) {
  // Installing sets the process's hook once, so it happens in a process of its own, started
  // afresh: a forked copy of this one would inherit a hook that an earlier test installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(cloexec::install() && !cloexec::install() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  Command command;
  cloexec::hook(command);
  EXPECT_EQ(command.child_actions.size(), 1u);

  test::TempDir dir;
  const auto marker = dir.write("qvn-cloexec-marker", "");
  const int fd = ::open(marker.c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 3);
  ProcSpec job;
  job.program = "/bin/sh";
  job.args = {"-c", "ls -l /proc/$$/fd"};
  job.timeout_ms = 10000;
  job.max_output = 1 << 16;
  job.null_stdin = true;
  const ProcOutput out = test::run_async(proc::run(job));
  ::close(fd);
  EXPECT_EQ(out.end, ProcEnd{ProcExit{0}});
  EXPECT_EQ(out.stdout.find("qvn-cloexec-marker"), std::string::npos) << out.stdout;
  EXPECT_TRUE(test::children_of_self().empty());
}

}  // namespace
}  // namespace qvn
