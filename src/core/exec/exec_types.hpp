#pragma once
// Value types shared by command execution, the sandbox profiles, git trust and the file tools.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fs/git_paths.hpp"

namespace qvn {

// What the tool sandbox lets developer tools read inside the home folder.
struct ReadScope {
  std::string home;                   // real path of the home folder
  std::vector<std::string> roots;     // readable with everything below them
  std::vector<std::string> literals;  // single readable paths
  friend bool operator==(const ReadScope&, const ReadScope&) = default;
};

// How developer tools run: directly, inside the tool profile, or not at all (sandbox on but no
// profile prepared for the folder).
struct ToolSandboxOff {
  friend bool operator==(const ToolSandboxOff&, const ToolSandboxOff&) = default;
};
struct ToolSandboxProfile {
  std::string profile;
  friend bool operator==(const ToolSandboxProfile&, const ToolSandboxProfile&) = default;
};
struct ToolSandboxFailed {
  friend bool operator==(const ToolSandboxFailed&, const ToolSandboxFailed&) = default;
};
using ToolSandbox = std::variant<ToolSandboxOff, ToolSandboxProfile, ToolSandboxFailed>;

// The user's decision on a command.
enum class ConfirmAnswer : std::uint8_t { RunOnce = 0, RunAll = 1, Refuse = 2 };

// A command awaiting the user's decision.
struct ConfirmRequest {
  std::string command;
  std::optional<std::string> task_id;
  std::string base;
  friend bool operator==(const ConfirmRequest&, const ConfirmRequest&) = default;
};

}  // namespace qvn
