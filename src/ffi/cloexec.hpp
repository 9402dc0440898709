#pragma once
// The close-on-exec hook: no descriptor of this process other than standard input, output and
// error reaches a program the core starts, whatever library opened it without O_CLOEXEC.

#include "core/exec/proc.hpp"

namespace qvn::cloexec {

// Adds the child action that marks every descriptor from 3 up close-on-exec.
void hook(Command& command);

// Installs the hook as the process's spawn hook; true the first time a hook is installed.
bool install();

}  // namespace qvn::cloexec
