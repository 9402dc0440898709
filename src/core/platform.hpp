#pragma once
// How a shell command is handed to the platform's shell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// The platform code of Windows; any other code is a POSIX system.
inline constexpr std::uint8_t kPlatformWindows = 2;

struct ShellInvocation {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ShellInvocation&, const ShellInvocation&) = default;
};

}  // namespace qvn

namespace qvn::platform {

// Windows (platform 2): `comspec` when given and not empty, else "cmd.exe", with "/d /s /c";
// every other platform: "/bin/bash -c". The command is the last argument.
ShellInvocation shell_invocation(std::string_view command, std::uint8_t platform,
                                 const std::optional<std::string>& comspec);

}  // namespace qvn::platform
