#pragma once
// A seccomp filter applied inside the sandbox just before the program starts. Terminal ioctls
// that push input into a terminal (TIOCSTI) or reach the console's special functions (TIOCLINUX)
// are refused everywhere: a sandboxed command could otherwise type commands into the host's
// terminal. When the network is denied, Unix sockets are refused as well: pathname sockets are
// not closed by the network namespace, and a service manager's or agent's socket reachable by
// path would let a command act outside the sandbox.

#include <optional>
#include <string>

namespace qvn::sandbox_exec {

struct SyscallFilter {
  bool deny_unix_sockets = false;
};

// Loads the filter for the calling process and everything it starts; an error text on failure.
std::optional<std::string> apply_syscall_filter(const SyscallFilter& filter);

}  // namespace qvn::sandbox_exec
