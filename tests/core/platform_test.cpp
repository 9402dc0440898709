/*
 * Checks which program and arguments shell_invocation picks for a command, given a platform number
 * and an optional ComSpec value.
 */
#include "core/platform.hpp"

#include <gtest/gtest.h>

#include "core/exec/exec_env.hpp"

namespace qvn::platform {
namespace {

TEST(Platform, ShellInvocationPerPlatform) {
  // The quotes and the && must arrive unchanged in a single argument, because the shell is what
  // interprets them.
  const std::string command = "echo \"a b\" && dir";
  const struct {
    std::uint8_t platform;
    // On Windows, absent and empty both fall back to cmd.exe.
    std::optional<std::string> comspec;
    ShellInvocation expected;
  } cases[] = {
      {0, std::nullopt, {"/bin/bash", {"-c", command}}},
      {1, "C:\\cmd.exe", {"/bin/bash", {"-c", command}}},  // only Windows reads ComSpec
      {kPlatformWindows, std::nullopt, {"cmd.exe", {"/d", "/s", "/c", command}}},
      {kPlatformWindows, "", {"cmd.exe", {"/d", "/s", "/c", command}}},
      {kPlatformWindows, "D:\\Windows\\system32\\cmd.exe", {"D:\\Windows\\system32\\cmd.exe", {"/d", "/s", "/c", command}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_invocation(command, c.platform, c.comspec), c.expected) << int(c.platform);
  }
}

}  // namespace
}  // namespace qvn::platform
