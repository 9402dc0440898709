// qvn-sandbox-exec -p PROFILE program [args...]
//
// Runs a program under a sandbox profile. The profile is enforced by bubblewrap (mount layout,
// network namespace) and, inside it, by a Landlock layer applied by this same executable in its
// second stage just before the program starts. Exit 65 with a "sandbox-exec:" message when the
// profile or the sandbox cannot be set up (the program is never run unsandboxed); exit 71 with
// "sandbox-exec: execvp() of '...' failed: ..." when the program cannot be started.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/absent_guard.hpp"
#include "sandbox_exec/landlock.hpp"
#include "sandbox_exec/launcher_io.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/profile.hpp"
#include "sandbox_exec/sandbox_init.hpp"
#include "sandbox_exec/syscall_filter.hpp"

namespace qvn::sandbox_exec {
namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr std::string_view kStage = "--landlock-stage";
// Written by the second stage on the setup channel once the sandbox stands.
constexpr char kReady = '\x06';

int parse_int(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1 << 20) fail(kExitUsage, "bad internal argument");
  return static_cast<int>(v);
}

// Second stage, inside the mount sandbox, the first process of its PID namespace:
//   --landlock-stage IN OUT ERR EXEFD ABI FLAGS COUNT PATH... -- program args...
// IN, OUT and ERR are the caller's standard descriptors; FLAGS holds 'w' (restrict writes),
// 't' (deny TCP), 's' (scope sockets and signals), 'u' (refuse Unix sockets).
[[noreturn]] void second_stage(int argc, char** argv) {
  // Ends with bubblewrap, whose end is what the launcher's watchers wait for.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 9) fail(kExitUsage, "bad internal arguments");
  const CallerFds fds{parse_int(argv[2]), parse_int(argv[3]), parse_int(argv[4])};
  ::close(parse_int(argv[5]));
  const int abi = parse_int(argv[6]);
  const std::string_view flags = argv[7];
  const int count = parse_int(argv[8]);
  if (argc < 10 + count || std::string_view(argv[9 + count]) != "--" || argc < 11 + count)
    fail(kExitUsage, "bad internal arguments");
  LandlockLayer layer;
  layer.restrict_writes = flags.find('w') != std::string_view::npos;
  layer.deny_tcp = flags.find('t') != std::string_view::npos;
  layer.scope = flags.find('s') != std::string_view::npos;
  for (int i = 0; i < count; ++i) layer.writable.emplace_back(argv[9 + i]);
  // Standard error is the setup channel until here; the caller's own goes back in its place.
  const int channel = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (channel < 0 || ::dup2(fds.err, STDERR_FILENO) < 0) fail(kExitProfile, "cannot restore standard error");
  if (auto err = apply_landlock(layer, abi)) fail(kExitProfile, "landlock: " + *err);
  const SyscallFilter filter{flags.find('u') != std::string_view::npos};
  if (auto err = apply_syscall_filter(filter)) fail(kExitProfile, "seccomp: " + *err);
  if (::write(channel, &kReady, 1) != 1) fail(kExitProfile, "cannot report the sandbox as ready");
  run_as_init(channel, fds, argv + 10 + count);
}

struct Launch {
  std::vector<std::string> argv;
  MountPlan plan;
};

Launch build_launch(const Profile& profile, int abi, const CallerFds& fds, int exe_fd, char** program) {
  std::string error;
  auto plan = plan_mounts(translate_for_linux(profile, host_places_from_environment()), error);
  drop_host_places();
  if (!plan) fail(kExitProfile, error);
  // Without kernel scoping, abstract sockets (a session bus, agents) are reachable only through
  // the network namespace, so it is closed as well.
  const bool own_network = !plan->network || !landlock_scopes(abi);
  std::string flags;
  if (plan->writes_restricted && landlock_restricts_writes(abi)) flags += 'w';
  if (!plan->network && landlock_denies_tcp(abi)) flags += 't';
  if (landlock_scopes(abi)) flags += 's';
  if (!plan->network) flags += 'u';
  Launch launch;
  auto& a = launch.argv;
  // The second stage is the namespace's first process: it outlives the program while processes
  // the program left in the background run, and ends them all if the launcher goes away first.
  a = {kBwrap, "--unshare-pid", "--as-pid-1", "--cap-drop", "ALL"};
  if (own_network) a.emplace_back("--unshare-net");
  a.insert(a.end(), plan->args.begin(), plan->args.end());
  a.insert(a.end(), {"--", "/proc/self/fd/" + std::to_string(exe_fd), std::string(kStage), std::to_string(fds.in),
                     std::to_string(fds.out), std::to_string(fds.err), std::to_string(exe_fd), std::to_string(abi), flags.empty() ? "-" : flags,
                     std::to_string(plan->writable.size())});
  a.insert(a.end(), plan->writable.begin(), plan->writable.end());
  a.emplace_back("--");
  for (char** p = program; *p != nullptr; ++p) a.emplace_back(*p);
  launch.plan = std::move(*plan);
  return launch;
}

// What the setup channel told: whether the sandbox stood, bubblewrap's text before that, and the
// program's wait status once it ended.
struct Setup {
  bool ready = false;
  std::string before;
  std::optional<int> status;
};

// Reads bubblewrap's own messages until the second stage reports that the sandbox stands, then
// passes on whatever follows until the program's status arrives or the channel closes.
Setup read_channel(int channel) {
  Setup setup;
  StatusReader report;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(channel, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return setup;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (!setup.ready) {
      const auto at = chunk.find(kReady);
      if (at == std::string_view::npos) {
        setup.before.append(chunk);
        continue;
      }
      setup.before.append(chunk.substr(0, at));
      chunk.remove_prefix(at + 1);
      setup.ready = true;
    }
    std::string passed;
    const bool done = report.feed(chunk, passed);
    write_text(STDERR_FILENO, passed);
    if (done) {
      setup.status = report.status();
      return setup;
    }
  }
}

[[noreturn]] void finish(int status, bool ready, std::string before) {
  if (!ready) {
    while (!before.empty() && (before.back() == '\n' || before.back() == ' ')) before.pop_back();
    // The second stage reports its own failures (exit 65) before the ready mark.
    if (before.empty() && WIFEXITED(status) && WEXITSTATUS(status) == kExitProfile) std::_Exit(kExitProfile);
    if (before.empty()) before = "bubblewrap ended with status " + std::to_string(status);
    fail(kExitProfile, "could not set up the sandbox: " + before);
  }
  end_like(status);
}

// Callers may start the launcher with standard descriptors closed ("connected to nothing"); they
// are opened on /dev/null so descriptors made below never take their places.
void ensure_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::_Exit(kExitProfile);
  }
}

[[noreturn]] void first_stage(const char* profile_text, char** program) {
  ensure_standard_descriptors();
  ParseError perr;
  const auto profile = parse(profile_text, perr);
  if (!profile) fail(kExitProfile, "invalid profile: " + perr.message);
  if (::access(kBwrap, X_OK) != 0)
    fail(kExitProfile, std::string(kBwrap) + " is not usable (" + std::strerror(errno) + "); install bubblewrap");
  UniqueFd in_fd(::fcntl(STDIN_FILENO, F_DUPFD, 3));
  UniqueFd out_fd(::fcntl(STDOUT_FILENO, F_DUPFD, 3));
  UniqueFd err_fd(::fcntl(STDERR_FILENO, F_DUPFD, 3));
  UniqueFd exe_fd(::open("/proc/self/exe", O_RDONLY));
  if (!in_fd || !out_fd || !err_fd || !exe_fd)
    fail(kExitProfile, std::string("cannot prepare descriptors: ") + std::strerror(errno));
  const int abi = landlock_abi();
  Launch launch = build_launch(*profile, abi, {in_fd.get(), out_fd.get(), err_fd.get()}, exe_fd.get(), program);
  std::vector<char*> args;
  for (auto& s : launch.argv) args.push_back(s.data());
  args.push_back(nullptr);

  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) fail(kExitProfile, std::string("pipe: ") + std::strerror(errno));
  UniqueFd read_end(channel[0]), write_end(channel[1]);
  const pid_t child = ::fork();
  if (child < 0) fail(kExitProfile, std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // bubblewrap may outlive the launcher (while background processes run): it holds none of the
    // caller's descriptors, only /dev/null and the setup channel.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        ::dup2(write_end.get(), STDERR_FILENO) < 0)
      std::_Exit(kExitProfile);
    ::execv(kBwrap, args.data());
    write_text(err_fd.get(), std::string("sandbox-exec: cannot start ") + kBwrap + ": " + std::strerror(errno) + "\n");
    std::_Exit(kExitProfile);
  }
  const std::vector<AbsentEntry> absent = record_absent(launch.plan.absent_protected);
  watch_absent(child, absent);
  write_end.reset();
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();
  exe_fd.reset();
  launch.plan.data_fds.clear();
  Setup setup = read_channel(read_end.get());
  // The program has ended. Processes it left in the background keep the sandbox, which ends on
  // its own when they do; the launcher does not wait for them.
  // Protected entries the command created are swept now and named on its standard error; the
  // watcher sweeps again once the sandbox has ended.
  for (const auto& line : sweep_absent(absent)) write_text(STDERR_FILENO, "sandbox-exec: " + line + "\n");
  if (setup.status) end_like(*setup.status);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail(kExitProfile, std::string("waitpid: ") + std::strerror(errno));
  }
  finish(status, setup.ready, std::move(setup.before));
}

}  // namespace
}  // namespace qvn::sandbox_exec

int main(int argc, char** argv) {
  using namespace qvn::sandbox_exec;
  if (argc >= 2 && std::string_view(argv[1]) == kStage) second_stage(argc, argv);
  if (argc < 4 || std::string_view(argv[1]) != "-p")
    fail(kExitUsage, "usage: qvn-sandbox-exec -p PROFILE program [args...]");
  first_stage(argv[2], argv + 3);
}
