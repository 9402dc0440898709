// qvn-sandbox-exec -p PROFILE program [args...]
// qvn-sandbox-exec --sweep-guarded MODE PATH...  (the entry watcher's sweeper, absent_guard.hpp)
//
// Runs a program under a sandbox profile. The launcher plans the mounts from the profile and hands
// them to bubblewrap, which makes the namespaces, the file tree, /dev and /proc, a new terminal
// session, drops every capability and loads the launcher's system-call filter. Inside, the second
// stage (qvn-sandbox-init, beside the launcher) starts as the sandbox's first process: it checks
// that the sandbox stands as planned, applies the Landlock layer and starts the program. Exit 65
// with a "sandbox-exec:" message when the profile or the sandbox cannot be set up (the program is
// never run less confined); exit 71 with "sandbox-exec: execvp() of '...' failed: ..." when the
// program cannot be started.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "sandbox_exec/absent_guard.hpp"
#include "sandbox_exec/bwrap_layout.hpp"
#include "sandbox_exec/filter_table.hpp"
#include "sandbox_exec/launch_plan.hpp"
#include "sandbox_exec/launcher_io.hpp"
#include "sandbox_exec/profile.hpp"
#include "sandbox_exec/sandbox_init.hpp"
#include "sandbox_exec/stage_spec.hpp"

extern char** environ;

namespace qvn::sandbox_exec {
namespace {

// The second stage, beside the launcher.
constexpr std::string_view kSecondStage = "qvn-sandbox-init";

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A sealed memory file holding `text` (`what` names it in messages), rewound.
UniqueFd memory_file(const char* name, std::string_view text, const std::string& what) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) fail(kExitProfile, errno_text("memfd_create"));
  if (const int err = fs_io::write_all(fd.get(), text); err != 0) {
    errno = err;
    fail(kExitProfile, errno_text("cannot write " + what));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    fail(kExitProfile, errno_text("cannot seal " + what));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) fail(kExitProfile, errno_text("lseek"));
  return fd;
}

// Everything bubblewrap is started with; the descriptors it inherits stay open here until it runs.
struct Launch {
  std::vector<std::string> argv;
  MountPlan plan;
  std::vector<UniqueFd> inherited;
};

// The second stage beside the launcher, opened for bubblewrap to start inside.
UniqueFd open_second_stage() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= self.size()) fail(kExitProfile, errno_text("cannot find the launcher"));
  self.resize(static_cast<std::size_t>(n));
  const std::string stage = self.substr(0, self.rfind('/') + 1) + std::string(kSecondStage);
  UniqueFd fd(::open(stage.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(kExitProfile, errno_text("cannot open the second stage " + stage));
  return fd;
}

Launch build_launch(const Profile& profile, int abi, char** program) {
  std::string error;
  auto planned = plan_launch(profile, host_places_from_environment(), error);
  drop_host_places();
  if (!planned) fail(kExitProfile, "could not set up the sandbox: " + error);
  // Programs find the private temporary folder where they look first.
  if (planned->stand_ins.temp_replaced && ::setenv("TMPDIR", "/tmp", 1) != 0) fail(kExitProfile, errno_text("setenv"));
  const MountPlan& plan = planned->mounts;
  Launch launch;
  StageSpec instructions;
  instructions.abi = abi;
  instructions.layer = std::move(planned->layer);
  instructions.checks = layout_checks(plan);
  auto layout = layout_args(plan, true, launch.inherited);
  if (!layout) fail(kExitProfile, "could not set up the sandbox: a step of the layout is not known");
  UniqueFd filter = memory_file("qvn-seccomp", compiled_filter(SyscallFilter{!plan.network}), "the filter");
  UniqueFd instructions_fd = memory_file("qvn-sandbox-stage", encode(instructions), "the sandbox's instructions");
  UniqueFd stage = open_second_stage();
  int caller[3];
  for (int fd = 0; fd < 3; ++fd) {
    caller[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (caller[fd] < 0) fail(kExitProfile, errno_text("cannot prepare descriptors"));
    launch.inherited.emplace_back(caller[fd]);
  }
  auto& a = launch.argv;
  // The second stage is the namespace's first process: it outlives the program while processes
  // the program left in the background run, and ends them all if the launcher goes away first.
  // Its own session: the command never gets the caller's terminal as its controlling terminal.
  a = {kBwrap, "--unshare-pid", "--as-pid-1", "--new-session", "--cap-drop", "ALL"};
  // Where the network is denied the command gets a network of its own, whatever Landlock can do;
  // without Landlock's scoping abstract sockets (a session bus, agents) are closed only this way.
  if (!plan.network || !landlock_scopes(abi)) a.emplace_back("--unshare-net");
  a.insert(a.end(), {"--seccomp", std::to_string(filter.get())});
  a.insert(a.end(), layout->begin(), layout->end());
  a.insert(a.end(), {"--", "/proc/self/fd/" + std::to_string(stage.get()), std::to_string(caller[0]),
                     std::to_string(caller[1]), std::to_string(caller[2]), std::to_string(instructions_fd.get()), "--"});
  for (char** p = program; *p != nullptr; ++p) a.emplace_back(*p);
  launch.inherited.push_back(std::move(filter));
  launch.inherited.push_back(std::move(instructions_fd));
  launch.inherited.push_back(std::move(stage));
  launch.plan = std::move(planned->mounts);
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
      const auto at = chunk.find(kReadyMark);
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
    // The second stage reports its own failures (exit 65, "sandbox-exec: ...") before the ready
    // mark, on the channel before it has the caller's standard error back and on that after;
    // bubblewrap's are passed on under the launcher's name.
    if (before.starts_with("sandbox-exec: ")) {
      write_text(STDERR_FILENO, before + "\n");
      std::_Exit(kExitProfile);
    }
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

// Starts bubblewrap: only the planned descriptors are inherited (with `sandbox_end`, whose last
// holders are bubblewrap and the sandbox's first process), and bubblewrap's messages go to the
// setup channel. The watcher was started before and holds none of them. bubblewrap may outlive the launcher (while background processes run), so it holds
// none of the caller's standard descriptors itself. Spawned without copying the launcher.
pid_t start_bwrap(const Launch& launch, std::vector<char*>& args, int channel, int sandbox_end) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    errno = rc;
    fail(kExitProfile, errno_text("posix_spawn_file_actions_init"));
  }
  // The launcher starts nothing else, and closes its own copies once bubblewrap runs.
  bool kept = sandbox_end < 0 || ::fcntl(sandbox_end, F_SETFD, 0) == 0;
  for (const auto& fd : launch.inherited) kept = kept && ::fcntl(fd.get(), F_SETFD, 0) == 0;
  for (const auto& fd : launch.plan.sources) kept = kept && ::fcntl(fd.get(), F_SETFD, 0) == 0;
  if (!kept) fail(kExitProfile, errno_text("cannot hand descriptors over"));
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_RDWR, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, channel, STDERR_FILENO);
  pid_t child = -1;
  if (rc == 0) rc = ::posix_spawn(&child, kBwrap, &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    fail(kExitProfile, errno_text(std::string("cannot start ") + kBwrap));
  }
  return child;
}

[[noreturn]] void first_stage(const char* profile_text, char** program) {
  ensure_standard_descriptors();
  ParseError perr;
  const auto profile = parse(profile_text, perr);
  if (!profile) fail(kExitProfile, "invalid profile: " + perr.message);
  if (::access(kBwrap, X_OK) != 0)
    fail(kExitProfile, std::string(kBwrap) + " is not usable (" + std::strerror(errno) + "); install bubblewrap");
  const auto abi = landlock_abi();
  if (!abi) fail(kExitProfile, errno_text("could not set up the sandbox: cannot ask the kernel for Landlock"));
  Launch launch = build_launch(*profile, *abi, program);
  std::vector<char*> args;
  for (auto& s : launch.argv) args.push_back(s.data());
  args.push_back(nullptr);

  const std::vector<AbsentEntry> absent = record_absent(launch.plan.absent_protected);
  AbsentWatch watch;
  if (!watch.prepare(absent)) fail(kExitProfile, errno_text("could not set up the sandbox: cannot guard protected entries"));
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) fail(kExitProfile, errno_text("pipe"));
  UniqueFd read_end(channel[0]), write_end(channel[1]);
  const pid_t child = start_bwrap(launch, args, write_end.get(), watch.sandbox_end());
  // Started while bubblewrap sets the sandbox up; should it fail, the launcher's end of the channel
  // closes with it and the sandbox never reports that it stands, so nothing runs.
  if (!watch.start(absent)) fail(kExitProfile, errno_text("could not set up the sandbox: cannot guard protected entries"));
  write_end.reset();
  launch.inherited.clear();
  launch.plan.sources.clear();
  Setup setup = read_channel(read_end.get());
  // The program has ended. Processes it left in the background keep the sandbox, which ends on
  // its own when they do; the launcher does not wait for them.
  // Protected entries the command created are swept now and named on its standard error; the
  // watcher sweeps again once the sandbox has ended.
  for (const auto& line : sweep_absent(absent)) write_text(STDERR_FILENO, "sandbox-exec: " + line + "\n");
  if (setup.status) end_like(*setup.status);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail(kExitProfile, errno_text("waitpid"));
  }
  finish(status, setup.ready, std::move(setup.before));
}

}  // namespace
}  // namespace qvn::sandbox_exec

int main(int argc, char** argv) {
  using namespace qvn::sandbox_exec;
  // Started again by the entry watcher once the sandbox and the launcher have ended.
  if (argc >= 2 && std::string_view(argv[1]) == kSweepArg) std::_Exit(sweep_from_args(argc - 2, argv + 2) ? 0 : kExitUsage);
  if (argc < 4 || std::string_view(argv[1]) != "-p")
    fail(kExitUsage, "usage: qvn-sandbox-exec -p PROFILE program [args...]");
  first_stage(argv[2], argv + 3);
}
