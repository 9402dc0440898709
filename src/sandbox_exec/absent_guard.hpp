#pragma once
// A mount can only protect an entry that exists. For protected entries that are absent when the
// sandbox starts (a git folder's config.worktree, commondir or hooks, a guarded place of a home
// cache such as ~/.cache/pre-commit), whatever the command created there is swept away: moved aside to an unpredictable name, or removed when it cannot be
// moved, after the folder's permissions are put back as they were at the start (a command may
// take write permission from the git folder to make the move fail). The launcher sweeps once the
// program has ended and reports on its standard error; a watcher outside the command's process
// group sweeps again once both the sandbox and the launcher have ended, which catches what
// processes left in the background created, and everything when the launcher was killed.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

struct AbsentEntry {
  std::string path;
  mode_t parent_mode = 0;  // permission bits of the folder holding it, at the start
  bool parent_known = false;
};

// The guarded entries, with their folders' permissions as they are now.
std::vector<AbsentEntry> record_absent(const std::vector<std::string>& paths);

// The watcher of the guarded entries: it waits for the sandbox and the launcher to end, then
// sweeps. The sandbox has ended once every holder of `sandbox_end()` has closed it: the launcher
// hands it to bubblewrap (and bubblewrap to the sandbox's first process, which ends last) and then
// starts the watcher, which holds the other end. Started while bubblewrap sets the sandbox up:
// nothing runs in the sandbox before the first process has told the launcher that it stands, which
// it cannot once the launcher is gone, so no command runs unwatched.
//
// The watcher shares the launcher's memory instead of getting a copy of it: a copy costs more than
// the rest of the launcher's own work. It reads only a mapping of its own, written before it
// starts and never touched by the launcher again, and makes only system calls until the launcher
// has ended. When a guarded entry exists then, it starts the launcher's program again as the
// sweeper (`kSweepArg`), which sweeps with memory of its own.
class AbsentWatch {
 public:
  // Makes the pipe (nothing when there are no entries). False when it cannot be made.
  bool prepare(const std::vector<AbsentEntry>& entries);
  // The end to hand to bubblewrap; -1 when nothing is watched.
  int sandbox_end() const { return sandbox_end_.get(); }
  // Closes the launcher's copy of that end and starts the watcher. False when it could not be
  // started.
  bool start(const std::vector<AbsentEntry>& entries);

 private:
  UniqueFd ended_;
  UniqueFd sandbox_end_;
};

// The launcher's first argument that makes it the sweeper: `kSweepArg MODE PATH...`, MODE the
// octal permission bits of the entry's folder at the start, or "-" when they are not known.
inline constexpr const char* kSweepArg = "--sweep-guarded";

// The sweeper's work: sweeps the entries its arguments name (what follows `kSweepArg`). False
// when they are not well formed.
bool sweep_from_args(int argc, char** argv);

// Moves aside or removes every guarded entry that exists now; one line per entry swept, saying
// what became of it.
std::vector<std::string> sweep_absent(const std::vector<AbsentEntry>& entries);

// 16 random hexadecimal digits, for names no one can guess in advance.
std::string random_hex();

// The name an entry created against the profile is moved to: its path, ".sandbox-blocked." and
// 16 random hexadecimal digits.
std::string blocked_name(const std::string& path);

}  // namespace qvn::sandbox_exec
