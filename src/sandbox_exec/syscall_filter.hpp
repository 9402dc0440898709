#pragma once
// The seccomp filter bubblewrap loads for the sandbox (--seccomp) before its second stage starts.
// The kernel keyring calls (keyctl, add_key, request_key) are refused everywhere: the caller's
// session keyring would otherwise be readable and writable from inside. Terminal ioctls
// that push input into a terminal (TIOCSTI) or reach the console's special functions (TIOCLINUX)
// are refused everywhere: a sandboxed command could otherwise type commands into the host's
// terminal. When the network is denied, Unix sockets are refused as well: pathname sockets are
// not closed by the network namespace, and a service manager's or agent's socket reachable by
// path would let a command act outside the sandbox.

//
// It is compiled with libseccomp when the launcher is built (filter_table.hpp holds the result), so
// no launch pays for libseccomp's probing of the kernel; the launcher's tests compare that table
// with what libseccomp makes now.

#include <optional>
#include <string>

#include "sandbox_exec/filter_table.hpp"

namespace qvn::sandbox_exec {

// The compiled filter (classic BPF, for the native and the 32-bit system calls), or an error text
// in `error`.
std::optional<std::string> compile_syscall_filter(const SyscallFilter& filter, std::string& error);

}  // namespace qvn::sandbox_exec
