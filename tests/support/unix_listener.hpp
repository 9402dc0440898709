#pragma once
// A listening Unix socket for tests that check who can reach it.

#include <string>

#include "base/unique_fd.hpp"

namespace qvn::test {

// A listener at a path, or in the abstract namespace when the name starts with '@'.
UniqueFd unix_listener(const std::string& name);

// A shell command that exits 0 exactly when it can connect to the socket `name` (python3).
std::string unix_connect_command(const std::string& name);

}  // namespace qvn::test
