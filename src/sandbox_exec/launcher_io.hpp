#pragma once
// The launcher's exit codes and its own messages on standard error.

#include <string>
#include <string_view>

namespace qvn::sandbox_exec {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitProfile = 65;
inline constexpr int kExitExec = 71;

// Best effort: a caller that closed its end gets nothing.
void write_text(int fd, std::string_view text);

// Writes "sandbox-exec: MESSAGE" on standard error and exits with `code`.
[[noreturn]] void fail(int code, const std::string& message);

}  // namespace qvn::sandbox_exec
