#pragma once
// The seccomp filter bubblewrap loads for the sandbox (--seccomp) before its second stage starts.
// The kernel keyring calls (keyctl, add_key, request_key) are refused everywhere: the caller's
// session keyring would otherwise be readable and writable from inside. Terminal ioctls
// that push input into a terminal (TIOCSTI) or reach the console's special functions (TIOCLINUX)
// are refused everywhere: a sandboxed command could otherwise type commands into the host's
// terminal. When the network is denied, Unix sockets are refused as well: pathname sockets are
// not closed by the network namespace, and a service manager's or agent's socket reachable by
// path would let a command act outside the sandbox.

#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

struct SyscallFilter {
  bool deny_unix_sockets = false;
};

// Writes the compiled filter (classic BPF, for the native and the 32-bit system calls) into a new
// sealed memory file, rewound, in `out`; an error text on failure.
std::optional<std::string> export_syscall_filter(const SyscallFilter& filter, UniqueFd& out);

}  // namespace qvn::sandbox_exec
