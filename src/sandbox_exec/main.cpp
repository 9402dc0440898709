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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/absent_guard.hpp"
#include "sandbox_exec/landlock.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {
namespace {

constexpr int kExitUsage = 64;
constexpr int kExitProfile = 65;
constexpr int kExitExec = 71;
constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr std::string_view kStage = "--landlock-stage";
// Written by the second stage on the setup channel once the sandbox stands.
constexpr char kReady = '\x06';

// Best effort: a caller that closed its end of standard error gets nothing.
void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(int code, const std::string& message) {
  write_text(STDERR_FILENO, "sandbox-exec: " + message + "\n");
  std::_Exit(code);
}

int parse_int(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1 << 20) fail(kExitUsage, "bad internal argument");
  return static_cast<int>(v);
}

// Second stage, inside the mount sandbox:
//   --landlock-stage ERRFD EXEFD ABI FLAGS COUNT PATH... -- program args...
// FLAGS holds 'w' (restrict writes), 't' (deny TCP), 's' (scope sockets and signals).
[[noreturn]] void second_stage(int argc, char** argv) {
  if (argc < 7) fail(kExitUsage, "bad internal arguments");
  const int err_fd = parse_int(argv[2]);
  ::close(parse_int(argv[3]));
  const int abi = parse_int(argv[4]);
  const std::string_view flags = argv[5];
  const int count = parse_int(argv[6]);
  if (argc < 8 + count || std::string_view(argv[7 + count]) != "--" || argc < 9 + count)
    fail(kExitUsage, "bad internal arguments");
  LandlockLayer layer;
  layer.restrict_writes = flags.find('w') != std::string_view::npos;
  layer.deny_tcp = flags.find('t') != std::string_view::npos;
  layer.scope = flags.find('s') != std::string_view::npos;
  for (int i = 0; i < count; ++i) layer.writable.emplace_back(argv[7 + i]);
  // Standard error is the setup channel until here; the caller's own goes back in its place.
  const UniqueFd channel(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!channel || ::dup2(err_fd, STDERR_FILENO) < 0) fail(kExitProfile, "cannot restore standard error");
  ::close(err_fd);
  if (auto err = apply_landlock(layer, abi)) fail(kExitProfile, "landlock: " + *err);
  if (::write(channel.get(), &kReady, 1) != 1) fail(kExitProfile, "cannot report the sandbox as ready");
  char** program = argv + 8 + count;
  ::execvp(program[0], program);
  fail(kExitExec, std::string("execvp() of '") + program[0] + "' failed: " + std::strerror(errno));
}

struct Launch {
  std::vector<std::string> argv;
  MountPlan plan;
};

Launch build_launch(const Profile& profile, int abi, int err_fd, int exe_fd, char** program) {
  std::string error;
  auto plan = plan_mounts(translate_for_linux(profile, host_places_from_environment()), error);
  if (!plan) fail(kExitProfile, error);
  // Without kernel scoping, abstract sockets (a session bus, agents) are reachable only through
  // the network namespace, so it is closed as well.
  const bool own_network = !plan->network || !landlock_scopes(abi);
  std::string flags;
  if (plan->writes_restricted && landlock_restricts_writes(abi)) flags += 'w';
  if (!plan->network && landlock_denies_tcp(abi)) flags += 't';
  if (landlock_scopes(abi)) flags += 's';
  Launch launch;
  auto& a = launch.argv;
  a = {kBwrap, "--die-with-parent", "--unshare-pid", "--cap-drop", "ALL"};
  if (own_network) a.emplace_back("--unshare-net");
  a.insert(a.end(), plan->args.begin(), plan->args.end());
  a.insert(a.end(), {"--", "/proc/self/fd/" + std::to_string(exe_fd), std::string(kStage), std::to_string(err_fd),
                     std::to_string(exe_fd), std::to_string(abi), flags.empty() ? "-" : flags,
                     std::to_string(plan->writable.size())});
  a.insert(a.end(), plan->writable.begin(), plan->writable.end());
  a.emplace_back("--");
  for (char** p = program; *p != nullptr; ++p) a.emplace_back(*p);
  launch.plan = std::move(*plan);
  return launch;
}

// Reads bubblewrap's own messages until the second stage reports that the sandbox stands;
// whatever follows is passed on. Returns whether the report came and the text before it.
bool await_ready(int channel, std::string& before) {
  bool ready = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(channel, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ready;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (!ready) {
      const auto at = chunk.find(kReady);
      if (at == std::string_view::npos) {
        before.append(chunk);
        continue;
      }
      before.append(chunk.substr(0, at));
      chunk.remove_prefix(at + 1);
      ready = true;
    }
    write_text(STDERR_FILENO, chunk);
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
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  std::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);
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
  UniqueFd err_fd(::fcntl(STDERR_FILENO, F_DUPFD, 3));
  UniqueFd exe_fd(::open("/proc/self/exe", O_RDONLY));
  if (!err_fd || !exe_fd) fail(kExitProfile, std::string("cannot prepare descriptors: ") + std::strerror(errno));
  const int abi = landlock_abi();
  Launch launch = build_launch(*profile, abi, err_fd.get(), exe_fd.get(), program);
  std::vector<char*> args;
  for (auto& s : launch.argv) args.push_back(s.data());
  args.push_back(nullptr);

  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) fail(kExitProfile, std::string("pipe: ") + std::strerror(errno));
  UniqueFd read_end(channel[0]), write_end(channel[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) fail(kExitProfile, std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(kExitProfile);
    if (::dup2(write_end.get(), STDERR_FILENO) < 0) std::_Exit(kExitProfile);
    ::execv(kBwrap, args.data());
    write_text(err_fd.get(), std::string("sandbox-exec: cannot start ") + kBwrap + ": " + std::strerror(errno) + "\n");
    std::_Exit(kExitProfile);
  }
  guard_absent_entries(child, launch.plan.absent_protected);
  write_end.reset();
  err_fd.reset();
  exe_fd.reset();
  launch.plan.data_fds.clear();
  std::string before;
  const bool ready = await_ready(read_end.get(), before);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail(kExitProfile, std::string("waitpid: ") + std::strerror(errno));
  }
  finish(status, ready, std::move(before));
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
