/*
 * Reads process records from a /proc-like tree, passes their text to free parsers and combines the
 * results into lookups, folder searches and termination. `ProcFs` holds only its root, tick rate
 * and bash path and reads the records afresh on each call, so two answers about one id can come
 * from different moments, or even from different processes. Text that cannot be read or parsed
 * ends in an absent value, a negative answer or `failed`. Termination therefore repeats the checks
 * of the search once it holds a pidfd, and signals only after that.
 */
#include "app/process_lookup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>

#include "base/expected.hpp"
#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "base/utf.hpp"

namespace qvn::app {

namespace {

// Files under /proc report a size of zero, so reads are given this limit of 1,048,576 bytes
// instead of a file size.
constexpr std::size_t kRecordLimit = 1 << 20;

// Accepts decimal digits only: an empty text, a sign, a leading space or a value beyond 64 bits
// gives no number.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first other character, so without the comparison of `end` the text
  // "12a" would pass as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view first_word(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  // When no blank follows, the search gives `npos` and `substr` takes the rest: both "\t42" and
  // "\t42\t7" give "42".
  return text.substr(0, text.find_first_of(" \t\n"));
}

// The whole of a small kernel file, or the errno of the failure.
Expected<std::string, int> read_record(const std::filesystem::path& path) {
  auto fd = fs_io::open(path.string(), O_RDONLY);
  if (!fd) return unexpected(fd.error());
  return fs_io::read_all(fd->get(), kRecordLimit);
}

std::optional<std::string> read_link(const std::filesystem::path& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  // `readlink` cuts a long target without saying so; a result that fills the buffer may be
  // incomplete and counts as unreadable.
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// ENOENT means there is no entry to open; ESRCH comes up when the process ends after its file was
// opened.
bool gone(int err) { return err == ENOENT || err == ESRCH; }

}  // namespace

// ---- parsers

std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat) {
  std::size_t pos = 0;
  while (pos < proc_stat.size()) {
    // A last line without a newline ends at the end of the text; `pos` then moves one past the
    // size, which ends the loop.
    const auto end = std::min(proc_stat.find('\n', pos), proc_stat.size());
    const std::string_view line = proc_stat.substr(pos, end - pos);
    if (line.substr(0, 6) == "btime ") {
      const auto value = parse_unsigned(first_word(line.substr(6)));
      // The bound keeps the cast to a signed number from turning negative.
      if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(*value);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_start_ticks(std::string_view pid_stat) {
  // For "7 (a) b) S 1" the last parenthesis leaves " S 1", so S is field 3 and 1 is field 4,
  // whatever the name contains.
  const auto close = pid_stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = pid_stat.substr(close + 1);
  // Field 3 (the state) is the first after the name; field 22 is the twentieth.
  for (int field = 3;; ++field) {
    const auto start = rest.find_first_not_of(' ');
    // The text ran out before field 22.
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == 22) return parse_unsigned(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> parse_status_number(std::string_view status, std::string_view name) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    const auto end = std::min(status.find('\n', pos), status.size());
    const std::string_view line = status.substr(pos, end - pos);
    // The name must be followed directly by the colon, so a longer name with the same beginning
    // does not match; the size test comes first because it guards the index.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
      return parse_unsigned(first_word(line.substr(name.size() + 1)));
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_cmdline(std::string_view cmdline) {
  // Kernel threads and zombies have an empty command line.
  if (cmdline.empty() || cmdline.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t pos = 0;
  while (pos < cmdline.size()) {
    // The check above guarantees a final zero byte, so this search always succeeds. Empty
    // arguments are kept, which preserves the positions of the others.
    const auto end = cmdline.find('\0', pos);
    arguments.push_back(utf::sanitize_utf8(cmdline.substr(pos, end - pos)));
    pos = end + 1;
  }
  return arguments;
}

std::optional<std::string> script_argument(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // A lone "-" is passed over like an option.
    if (!arguments[i].empty() && !arguments[i].starts_with('-')) return arguments[i];
  }
  return std::nullopt;
}

bool path_within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  // The character after the folder must be a slash: "/opt/app" contains "/opt/app/x" but neither
  // "/opt/application" nor itself. The root already ends in its slash and is exempt. This compares
  // text only, so links and ".." must be resolved beforehand.
  return path.size() > folder.size() && path.starts_with(folder) && (folder == "/" || path[folder.size()] == '/');
}

bool is_replace_script(const ProcessArguments& process, std::string_view bash_real_path) {
  // Only the argument right after the program is considered, so an option in that place, as in
  // "bash -x", makes the answer false.
  if (process.executable != bash_real_path || process.arguments.size() < 2) return false;
  const std::string& script = process.arguments[1];
  const auto slash = script.rfind('/');
  return std::string_view(script).substr(slash == std::string::npos ? 0 : slash + 1) == "successor-replace.sh";
}

std::string bash_real_path() {
  auto real = fs_io::realpath("/bin/bash");
  return real ? *real : std::string("/bin/bash");
}

// ---- readers

ProcFs::ProcFs(std::filesystem::path root, long ticks_per_second, std::string bash)
    : root_(std::move(root)),
      ticks_per_second_(ticks_per_second > 0 ? ticks_per_second : ::sysconf(_SC_CLK_TCK)),
      bash_(std::move(bash)) {}

std::filesystem::path ProcFs::entry(std::int32_t pid, const char* name) const {
  return root_ / std::to_string(pid) / name;
}

std::optional<std::int64_t> ProcFs::boot_time() const {
  auto text = read_record(root_ / "stat");
  if (!text) return std::nullopt;
  return parse_boot_time(*text);
}

// Program and arguments are given together or not at all; the exe link of another user's process
// is commonly unreadable.
std::optional<ProcessArguments> ProcFs::arguments(std::int32_t pid) const {
  auto executable = read_link(entry(pid, "exe"));
  if (!executable) return std::nullopt;
  auto cmdline = read_record(entry(pid, "cmdline"));
  if (!cmdline) return std::nullopt;
  auto arguments = parse_cmdline(*cmdline);
  if (!arguments) return std::nullopt;
  return ProcessArguments{utf::sanitize_utf8(*executable), std::move(*arguments)};
}

std::optional<uid_t> ProcFs::owner(std::int32_t pid) const {
  auto status = read_record(entry(pid, "status"));
  if (!status) return std::nullopt;
  // The "Uid" line lists the real, effective, saved and file system ids in that order, and the
  // parser takes the first.
  const auto uid = parse_status_number(*status, "Uid");
  if (!uid) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

ProcessLookup ProcFs::lookup(std::int32_t pid) const {
  if (pid < 1) return ProcessLookup::notFound();
  // A thread's id also has an entry (not listed, but reachable): only a thread group's leader is a
  // process.
  auto status = read_record(entry(pid, "status"));
  if (!status) return gone(status.error()) ? ProcessLookup::notFound() : ProcessLookup::failed();
  const auto tgid = parse_status_number(*status, "Tgid");
  if (!tgid) return ProcessLookup::failed();
  if (*tgid != static_cast<std::uint64_t>(pid)) return ProcessLookup::notFound();

  auto stat = read_record(entry(pid, "stat"));
  // The process can end between the two reads, so its disappearance is tested again here.
  if (!stat) return gone(stat.error()) ? ProcessLookup::notFound() : ProcessLookup::failed();
  const auto ticks = parse_start_ticks(*stat);
  if (!ticks) return ProcessLookup::failed();

  std::optional<std::int64_t> start;
  if (const auto boot = boot_time()) {
    const auto seconds = static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(ticks_per_second_));
    // With boot time 1000, 12345 ticks at 100 per second are 123 whole seconds, giving 1123. The
    // comparison comes before the sum so that it cannot overflow; a sum that does not fit or is
    // not positive leaves the start unknown, yet the process still counts as found.
    if (seconds <= INT64_MAX - *boot && *boot + seconds > 0) start = *boot + seconds;
  }
  std::optional<bool> script;
  if (const auto process = arguments(pid)) script = is_replace_script(*process, bash_);
  return ProcessLookup::found(start, script);
}

bool ProcFs::runs_inside(std::int32_t pid, std::string_view folder) const {
  if (auto executable = read_link(entry(pid, "exe"))) {
    // The kernel marks a program deleted since it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable->ends_with(kDeleted)) executable->resize(executable->size() - kDeleted.size());
    // A program elsewhere, or an unreadable link, does not settle the question: an interpreter
    // such as python3 lies outside while its script may lie inside.
    if (path_within(*executable, folder)) return true;
  }
  const auto cmdline = read_record(entry(pid, "cmdline"));
  if (!cmdline) return false;
  const auto arguments = parse_cmdline(*cmdline);
  if (!arguments) return false;
  const auto script = script_argument(*arguments);
  if (!script) return false;
  std::filesystem::path path(*script);
  // The argument is relative to that process's working folder, not to this one's: "run.py" started
  // in /opt/app means /opt/app/run.py.
  if (path.is_relative()) {
    const auto cwd = read_link(entry(pid, "cwd"));
    if (!cwd) return false;
    path = std::filesystem::path(*cwd) / path;
  }
  struct stat st {};
  // The argument can be any word, so it counts only if it names an existing regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Links and ".." are resolved before the comparison, which looks at the text alone.
  const auto real = fs_io::realpath(path.string());
  return real && path_within(*real, folder);
}

namespace {

// The real path of an installation folder that is a folder itself; absent for a symbolic link,
// which may lead to any folder (the user's other programs, or this one's).
std::optional<std::string> real_install_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // `lstat` does not follow the folder's own link; links among its parents are allowed and
  // resolved below.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto real = fs_io::realpath(folder.string());
  if (!real) return std::nullopt;
  return std::move(*real);
}

}  // namespace

std::vector<pid_t> ProcFs::processes_inside(const std::filesystem::path& folder, uid_t uid) const {
  const auto inside = real_install_folder(folder);
  if (!inside) return {};
  std::vector<pid_t> found;
  std::error_code ec;
  // A root that cannot be opened yields no entries, and so an empty result.
  for (const auto& item : std::filesystem::directory_iterator(root_, ec)) {
    const auto pid = parse_unsigned(item.path().filename().string());
    // Names such as "self" are not numbers and are skipped; the upper bound makes the cast below
    // exact.
    if (!pid || *pid < 1 || *pid > static_cast<std::uint64_t>(INT32_MAX)) continue;
    const auto id = static_cast<std::int32_t>(*pid);
    // Never this process, whatever folder it runs from.
    if (id == ::getpid() || owner(id) != uid || !runs_inside(id, *inside)) continue;
    found.push_back(id);
  }
  return found;
}

// Each call builds a new reader with the defaults, which resolves bash's path again.
ProcessLookup ProcessLookup::of(std::int32_t pid) { return ProcFs().lookup(pid); }

int terminate_processes_inside(const std::filesystem::path& folder, uid_t uid) {
  // The default root is needed here, because the system calls below act on the live processes.
  const ProcFs proc;
  const auto inside = real_install_folder(folder);
  if (!inside) return 0;
  int signalled = 0;
  for (const pid_t pid : proc.processes_inside(folder, uid)) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // No pidfd can be had for a process that has ended since it was listed.
    if (!pidfd) continue;
    // The pidfd names one process for good: checked again now, it is the one signalled.
    if (proc.owner(pid) != uid || !proc.runs_inside(pid, *inside)) continue;
    // Counts signals sent, not processes ended: one that handles SIGTERM may still be running when
    // this returns.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) == 0) ++signalled;
  }
  return signalled;
}

}  // namespace qvn::app
