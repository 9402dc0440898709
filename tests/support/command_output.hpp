#pragma once
// The standard output of a shell command (a desktop tool such as xwininfo or secret-tool).

#include <string>

namespace qvn::test {

// Runs the command with /bin/sh and gives what it printed (empty when it could not run).
std::string command_output(const std::string& command);

}  // namespace qvn::test
