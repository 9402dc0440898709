#pragma once
// What the migration learns about other processes, read from the kernel's process file system:
// whether a process id is in use and since when, whether it is the predecessor's replace script,
// and which of the user's processes run a program from the predecessor's installation.
//
// The readers take the root of the process file system ("/proc") so that tests can point them at
// a fixture tree; the parsers of the kernel's texts are separate functions for the same reason.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::app {

struct ProcessLookup {
  enum class Kind { found, not_found, failed };
  Kind kind = Kind::not_found;
  // For `found`: when the process started, in whole seconds since the Unix epoch (absent when
  // unknown), and whether it is the predecessor's replace script (absent when its program and
  // arguments cannot be read).
  std::optional<std::int64_t> startTime;
  std::optional<bool> isBridgeScript;

  static ProcessLookup found(std::optional<std::int64_t> start, std::optional<bool> script) {
    return {Kind::found, start, script};
  }
  static ProcessLookup notFound() { return {}; }
  static ProcessLookup failed() { return {Kind::failed, std::nullopt, std::nullopt}; }
  bool operator==(const ProcessLookup&) const = default;

  // The live lookup on /proc.
  static ProcessLookup of(std::int32_t pid);
};

// A process's program (the target of its exe link) and its arguments (argv, argv[0] first).
struct ProcessArguments {
  std::string executable;
  std::vector<std::string> arguments;
  bool operator==(const ProcessArguments&) const = default;
};

// ---- parsers of the kernel's texts

// The boot time ("btime" line of /proc/stat) in seconds since the Unix epoch.
std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat);
// Field 22 of /proc/PID/stat: the start time in clock ticks after boot. The command name (field 2)
// stands in parentheses and may hold spaces and parentheses itself, so fields are counted after
// its last closing parenthesis.
std::optional<std::uint64_t> parse_start_ticks(std::string_view pid_stat);
// A "Name:\tvalue ..." line of /proc/PID/status: the first number after the name ("Tgid", "Uid").
std::optional<std::uint64_t> parse_status_number(std::string_view status, std::string_view name);
// The zero-terminated arguments of /proc/PID/cmdline, decoded as UTF-8 with bad bytes replaced;
// absent when the text is empty or its last argument is not terminated.
std::optional<std::vector<std::string>> parse_cmdline(std::string_view cmdline);

// The script an interpreter runs: the first argument after the program that is not an option
// ("python3 -u /x/y.py" gives "/x/y.py"); absent when there is none.
std::optional<std::string> script_argument(const std::vector<std::string>& arguments);

// Whether `path` lies inside the folder `folder` (both absolute, normal paths).
bool path_within(std::string_view path, std::string_view folder);

// The predecessor's replace script: the program is bash (`bash_real_path`, the real path of
// /bin/bash, which Debian's merged /usr shows as /usr/bin/bash) and the second argument's last
// component is exactly "successor-replace.sh".
bool is_replace_script(const ProcessArguments& process, std::string_view bash_real_path);
// The real path of /bin/bash, or "/bin/bash" when it cannot be resolved.
std::string bash_real_path();

// ---- readers

class ProcFs {
 public:
  explicit ProcFs(std::filesystem::path root = "/proc", long ticks_per_second = 0,
                  std::string bash = bash_real_path());

  // The process with this id: `notFound` when no process has it (a thread's id is no process),
  // `failed` when its record cannot be read.
  ProcessLookup lookup(std::int32_t pid) const;
  std::optional<std::int64_t> boot_time() const;
  std::optional<ProcessArguments> arguments(std::int32_t pid) const;
  // The real user id of the process.
  std::optional<uid_t> owner(std::int32_t pid) const;
  // The processes of user `uid` (never this one) that run from `folder` (see `runs_inside`), in
  // no particular order. A `folder` that is a symbolic link has none.
  std::vector<pid_t> processes_inside(const std::filesystem::path& folder, uid_t uid) const;
  // Whether the process runs from `folder` (a real path): its program lies inside it, whatever the
  // subfolder (a program deleted since it started counts too), or the script on its command line
  // does: the first argument after the program that is not an option, an existing file, taken
  // relative to the process's working folder.
  bool runs_inside(std::int32_t pid, std::string_view folder) const;

 private:
  std::filesystem::path entry(std::int32_t pid, const char* name) const;

  std::filesystem::path root_;
  long ticks_per_second_;
  std::string bash_;
};

// Sends SIGTERM to each of the user's processes found by `processes_inside`, each through a
// pidfd taken before its program and owner are checked again, so a process id reused meanwhile is
// never signalled. Answers how many were signalled.
int terminate_processes_inside(const std::filesystem::path& folder, uid_t uid);

}  // namespace qvn::app
