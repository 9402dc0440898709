#include "core/platform.hpp"

namespace qvn::platform {

ShellInvocation shell_invocation(std::string_view command, std::uint8_t platform,
                                 const std::optional<std::string>& comspec) {
  if (platform == kPlatformWindows) {
    std::string program = comspec && !comspec->empty() ? *comspec : "cmd.exe";
    return {std::move(program), {"/d", "/s", "/c", std::string(command)}};
  }
  return {"/bin/bash", {"-c", std::string(command)}};
}

}  // namespace qvn::platform
