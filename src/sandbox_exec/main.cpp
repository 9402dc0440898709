// qvn-sandbox-exec -p PROFILE program [args...]
//
// Runs a program under a sandbox profile. The launcher sets the sandbox up itself, in one clone of
// its own process that becomes the first process of new namespaces: its own file tree (read-only
// root, writable binds, hidden folders and files), PID and, where needed, network namespace, then
// a Landlock layer and a system-call filter, and only then starts the program. Exit 65 with a
// "sandbox-exec:" message when the profile or the sandbox cannot be set up (the program is never
// run unsandboxed); exit 71 with "sandbox-exec: execvp() of '...' failed: ..." when the program
// cannot be started.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
#include "sandbox_exec/sandbox_root.hpp"
#include "sandbox_exec/syscall_filter.hpp"

namespace qvn::sandbox_exec {
namespace {

// Written by the sandbox's first process on the setup channel once the sandbox stands.
constexpr char kReady = '\x06';

// Everything the sandbox's first process needs, decided before it is cloned.
struct Launch {
  MountPlan plan;
  RootSetup root;
  LandlockLayer layer;
  int abi = 0;
  SyscallFilter filter;
};

std::string current_dir() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return {};
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

Launch build_launch(const Profile& profile) {
  std::string error;
  auto plan = plan_mounts(translate_for_linux(profile, host_places_from_environment()), error);
  drop_host_places();
  if (!plan) fail(kExitProfile, error);
  Launch launch;
  launch.abi = landlock_abi();
  // Without kernel scoping, abstract sockets (a session bus, agents) are reachable only through
  // the network namespace, so it is closed as well.
  launch.root.own_network = !plan->network || !landlock_scopes(launch.abi);
  launch.root.own_user = ::geteuid() != 0;
  launch.root.uid = ::geteuid();
  launch.root.gid = ::getegid();
  launch.root.cwd = current_dir();
  if (const char* home = std::getenv("HOME")) launch.root.home = home;
  launch.layer.restrict_writes = plan->writes_restricted;
  launch.layer.writable = plan->writable;
  launch.layer.deny_tcp = !plan->network;
  launch.layer.scope = true;
  launch.filter.deny_unix_sockets = !plan->network;
  launch.plan = std::move(*plan);
  launch.root.plan = &launch.plan;
  return launch;
}

// The sandbox's first process: sets the sandbox up, reports it standing, then starts the program
// and stays as the namespace's reaper. Ends with the launcher until the program has ended.
[[noreturn]] void run_inside(const Launch& launch, int channel, char** program) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (auto err = enter_sandbox_root(launch.root)) fail(kExitProfile, "could not set up the sandbox: " + *err);
  if (auto err = apply_landlock(launch.layer, launch.abi)) fail(kExitProfile, "landlock: " + *err);
  if (auto err = apply_syscall_filter(launch.filter)) fail(kExitProfile, "seccomp: " + *err);
  if (::write(channel, &kReady, 1) != 1) fail(kExitProfile, "cannot report the sandbox as ready");
  run_as_init(channel, CallerFds{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, program);
}

// What the setup channel told: whether the sandbox stood, and the program's wait status once it
// ended.
struct Setup {
  bool ready = false;
  std::optional<int> status;
};

// Waits for the ready mark, then passes on whatever follows until the program's status arrives or
// the channel closes.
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
      if (at == std::string_view::npos) continue;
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

[[noreturn]] void finish(int status, bool ready) {
  if (!ready) {
    // The first process reports its own failures (exit 65) on standard error.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitProfile) std::_Exit(kExitProfile);
    fail(kExitProfile, "could not set up the sandbox: it ended with status " + std::to_string(status));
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

[[noreturn]] void launch_program(const char* profile_text, char** program) {
  ensure_standard_descriptors();
  ParseError perr;
  const auto profile = parse(profile_text, perr);
  if (!profile) fail(kExitProfile, "invalid profile: " + perr.message);
  const Launch launch = build_launch(*profile);
  const std::vector<AbsentEntry> absent = record_absent(launch.plan.absent_protected);

  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) fail(kExitProfile, std::string("pipe: ") + std::strerror(errno));
  UniqueFd read_end(channel[0]), write_end(channel[1]);
  // A clone, not a fork: the new namespaces come with it, and the clone is their first process.
  const long child = ::syscall(SYS_clone, clone_flags(launch.root) | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child < 0) fail(kExitProfile, std::string("could not set up the sandbox: clone: ") + std::strerror(errno));
  if (child == 0) {
    read_end.reset();
    run_inside(launch, write_end.get(), program);
  }
  const auto sandbox = static_cast<pid_t>(child);
  watch_absent(sandbox, absent);
  write_end.reset();
  Setup setup = read_channel(read_end.get());
  // The program has ended. Processes it left in the background keep the sandbox, which ends on
  // its own when they do; the launcher does not wait for them.
  // Protected entries the command created are swept now and named on its standard error; the
  // watcher sweeps again once the sandbox has ended.
  for (const auto& line : sweep_absent(absent)) write_text(STDERR_FILENO, "sandbox-exec: " + line + "\n");
  if (setup.status) end_like(*setup.status);
  int status = 0;
  while (::waitpid(sandbox, &status, 0) < 0) {
    if (errno != EINTR) fail(kExitProfile, std::string("waitpid: ") + std::strerror(errno));
  }
  finish(status, setup.ready);
}

}  // namespace
}  // namespace qvn::sandbox_exec

int main(int argc, char** argv) {
  using namespace qvn::sandbox_exec;
  if (argc < 4 || std::string_view(argv[1]) != "-p")
    fail(kExitUsage, "usage: qvn-sandbox-exec -p PROFILE program [args...]");
  launch_program(argv[2], argv + 3);
}
