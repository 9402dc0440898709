#pragma once
// The launcher's seccomp filters, compiled when the launcher is built (syscall_filter.hpp says what
// they refuse): one table per variant, loaded by bubblewrap as they are.

#include <string_view>

namespace qvn::sandbox_exec {

struct SyscallFilter {
  bool deny_unix_sockets = false;
};

// The compiled program (classic BPF) of a variant.
std::string_view compiled_filter(const SyscallFilter& filter);

}  // namespace qvn::sandbox_exec
