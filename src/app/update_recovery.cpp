/*
 * Reruns interrupted update scripts, clears what past runs left in the update folder, and picks
 * out the logged failure to show. The steps share no state in memory: file names tie files to a
 * run, a script still present marks its run as open, and the log's lines tell how it went.
 * finish_interrupted should come before remove_leftovers, because a script deletes itself once it
 * has settled its run, and one that is still there keeps that run's files from removal.
 * take_logged_failure marks the logs it reads, which lets a later remove_leftovers drop them.
 */
#include "app/update_recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/fs_io.hpp"

namespace qvn::app::update_recovery {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Must equal the status that the script's recover passes to fail after it has exchanged the old
// version back.
constexpr int kPutBack = 4;
constexpr std::string_view kScriptSuffix = ".sh";
// This and the next prefix must match the lines the script writes; a change on one side alone
// would leave logs without a verdict.
constexpr std::string_view kOkLine = "OK: ";
constexpr std::string_view kFailLine = "FAIL: ";
constexpr std::string_view kShownLine = "SHOWN";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kImagePrefix = "Quorvane-Code-";
// Unpacked images of an earlier layout of the script.
constexpr std::string_view kUnpackPrefix = "image.";

// The run a file of the folder belongs to ("quorvane-code-update-<time>-<pid>"), when it does.
std::optional<std::string> run_of(const std::string& name) {
  if (!name.starts_with(kRunPrefix)) return std::nullopt;
  // The first dot after the prefix ends the run, so "quorvane-code-update-17-42.state.tmp" and
  // "quorvane-code-update-17-42.sh" both give "quorvane-code-update-17-42". A name without such a
  // dot belongs to no run.
  const auto dot = name.find('.', kRunPrefix.size());
  if (dot == std::string::npos) return std::nullopt;
  return name.substr(0, dot);
}

// The time in a run's name (the seconds before the first "-" after the prefix); -1 when unreadable.
long long run_time(const std::string& run) {
  const std::string_view stamp = std::string_view(run).substr(kRunPrefix.size());
  long long time = -1;
  // Parsing stops at the first non-digit: "1700-42" gives 1700, while "1700x" and an empty stamp
  // give -1.
  const auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), time);
  if (error != std::errc() || (end != stamp.data() + stamp.size() && *end != '-')) return -1;
  return time;
}

std::vector<fs::path> scripts_in(const fs::path& folder) {
  std::vector<fs::path> scripts;
  std::error_code ec;
  // With an error code passed in, a folder that cannot be opened gives an empty range instead of
  // an exception, and so no scripts.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (run_of(name) && name.ends_with(kScriptSuffix) && entry.is_regular_file(ec)) scripts.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by name makes the scripts run in the same order each
  // time.
  std::sort(scripts.begin(), scripts.end());
  return scripts;
}

// Runs "/bin/bash script recover" in a process group of its own; its exit status, or -1 when it
// could not start or had to be ended.
int run_recover(const fs::path& script, const std::vector<std::string>& environment, std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The script sends its output to its log itself; these streams cover what bash says before that.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Closes every inherited descriptor from 3 up, so the script cannot keep this process's files or
  // locks open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would pass through exec to the script, so both are reset. Group 0
  // makes the child's pid its group id, which the kill of -pid below relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> args{"/bin/bash", script.string(), "recover"};
  std::vector<char*> argv, envp;
  // The pointers refer into args and env, so neither vector may change before posix_spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, "/bin/bash", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return -1;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A script ended by a signal has no exit status and counts as -1, like one that never started.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so a script that has already ended is still reported as such when the
    // limit has just passed.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie; a signal arriving here
  // only repeats the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// What a log says about its run: the last verdict ("OK", "FAIL", or nothing), the last failure's
// message, and whether that failure was shown (a line "SHOWN" after it).
struct LogVerdict {
  // Points at string literals only, never into a line read from the log, so it outlives the
  // reading.
  std::string_view verdict;
  std::string message;
  bool shown = false;
};
LogVerdict read_log(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  LogVerdict out;
  // Later lines override earlier ones, since a recover run appends to the same log. "FAIL: a",
  // "SHOWN", "FAIL: b" gives FAIL with message "b", not shown. A log that cannot be opened gives
  // an empty verdict.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kOkLine)) {
      out.verdict = "OK";
    } else if (line.starts_with(kFailLine)) {
      out.verdict = "FAIL";
      out.message = line.substr(kFailLine.size());
      out.shown = false;
    } else if (line == kShownLine) {
      out.shown = true;
    }
  }
  return out;
}

}  // namespace

Outcome finish_interrupted(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& variables,
                           std::chrono::milliseconds limit) {
  const auto scripts = scripts_in(folder);
  if (scripts.empty()) return Outcome::nothing;
  const char* path = std::getenv("PATH");
  // The script takes its failure messages from the environment, so the caller has to pass them in
  // variables; nothing but PATH is carried over from this process.
  std::vector<std::string> environment{std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  Outcome outcome = Outcome::nothing;
  for (const auto& script : scripts) {
    const int status = run_recover(script, environment, limit);
    // One put_back outweighs any number of recovered runs, in either order: statuses 4 then 0, or
    // 0 then 4, give put_back. Status 3 (the lock is held elsewhere) and -1 leave the outcome as
    // it was.
    if (status == kPutBack) {
      outcome = Outcome::put_back;
    } else if (status == 0 || status == 1) {
      if (outcome == Outcome::nothing) outcome = Outcome::recovered;
    }
  }
  return outcome;
}

void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  std::set<std::string> going_on;
  // The dereference holds because scripts_in keeps only names for which run_of gives a value.
  for (const auto& script : scripts_in(folder)) going_on.insert(*run_of(script.filename().string()));
  std::vector<std::pair<long long, fs::path>> ended_logs;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    // Tested before the run is looked at, so these go even while a script is left.
    if (name.ends_with(".part")) {
      fs::remove(path, ec);
      continue;
    }
    // These names carry no run, so it cannot be told which script still needs them; they stay as
    // long as any script is left.
    if (name.starts_with(kImagePrefix) || name.starts_with(kUnpackPrefix)) {
      if (going_on.empty()) fs::remove_all(path, ec);
      continue;
    }
    const auto run = run_of(name);
    if (!run || going_on.contains(*run)) continue;
    if (!name.ends_with(kLogSuffix)) {
      fs::remove(path, ec);
      continue;
    }
    const LogVerdict log = read_log(path);
    // A failure not yet shown keeps its log, or take_logged_failure would have nothing to report.
    // A log without a verdict counts as ended.
    if (log.verdict != "FAIL" || log.shown) ended_logs.emplace_back(run_time(*run), path);
  }
  // The newest log stays for a look at how the last update went.
  std::sort(ended_logs.begin(), ended_logs.end());
  // Sorted by time, the newest is last: of ended logs with times 100, 200 and 300, the first two
  // are removed. Unshown failures are not in this list and do not count as the newest.
  if (!ended_logs.empty()) ended_logs.pop_back();
  for (const auto& [time, log] : ended_logs) fs::remove(log, ec);
}

std::optional<LoggedFailure> take_logged_failure(const fs::path& folder) {
  std::error_code ec;
  std::optional<LoggedFailure> newest;
  long long newest_time = -1;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto run = run_of(name);
    if (!run || !name.ends_with(kLogSuffix) || !entry.is_regular_file(ec)) continue;
    const LogVerdict log = read_log(entry.path());
    if (log.verdict != "FAIL" || log.shown) continue;
    // Marked before the times are compared, so an older failure does not surface at a later start.
    // Appending puts the mark after the failure it refers to, and O_NOFOLLOW refuses a symbolic
    // link. If marking fails, the failure can still be returned, now and at the next call.
    if (auto fd = fs_io::open(entry.path().string(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0)) {
      (void)fs_io::write_all(fd->get(), std::string(kShownLine) + "\n");
    }
    const long long time = run_time(*run);
    // Directory order is arbitrary, so the highest time seen so far is kept; on equal times the
    // first one met stays.
    if (time <= newest_time) continue;
    newest_time = time;
    newest = LoggedFailure{log.message, entry.path()};
  }
  return newest;
}

}  // namespace qvn::app::update_recovery
