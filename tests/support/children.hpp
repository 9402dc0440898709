#pragma once
// The test process's own child processes, read from /proc, so tests can check that nothing they
// started is left running or unreaped.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvn::test {

// Process ids of every child of any thread of this process (zombies included).
std::vector<pid_t> children_of_self();

// The first live (not zombie) process on the machine whose program name (argv[0]) is `name`,
// waiting up to limit_ms for one to appear; 0 when none did.
pid_t process_named(const std::string& name, int limit_ms);

// True when the process is gone or a zombie, waiting up to limit_ms for it to go.
bool process_ends_within(pid_t pid, int limit_ms);

}  // namespace qvn::test
