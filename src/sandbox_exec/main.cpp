// qvn-sandbox-exec -p PROFILE program [args...]
//
// Runs a program under a sandbox profile. The launcher plans the mounts from the profile and hands
// them to bubblewrap, which makes the namespaces, the file tree, /dev and /proc, a new terminal
// session, drops every capability and loads the launcher's system-call filter. Inside, this same
// executable starts again as the sandbox's first process (the second stage): it checks that the
// sandbox stands as planned, applies the Landlock layer and starts the program. Exit 65 with a
// "sandbox-exec:" message when the profile or the sandbox cannot be set up (the program is never
// run less confined); exit 71 with "sandbox-exec: execvp() of '...' failed: ..." when the program
// cannot be started.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "sandbox_exec/bwrap_layout.hpp"
#include "sandbox_exec/cache_guard.hpp"
#include "sandbox_exec/confinement.hpp"
#include "sandbox_exec/landlock.hpp"
#include "sandbox_exec/launcher_io.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/private_places.hpp"
#include "sandbox_exec/profile.hpp"
#include "sandbox_exec/read_walk.hpp"
#include "sandbox_exec/sandbox_init.hpp"
#include "sandbox_exec/stage_spec.hpp"
#include "sandbox_exec/syscall_filter.hpp"

namespace qvn::sandbox_exec {
namespace {

constexpr std::string_view kStage = "--second-stage";
// Written by the second stage on the setup channel once the sandbox stands.
constexpr char kReady = '\x06';
constexpr std::size_t kSpecMax = std::size_t{16} << 20;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

int parse_fd(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 1 << 20) fail(kExitProfile, "bad internal argument");
  return static_cast<int>(v);
}

std::optional<std::string> read_spec(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kSpecMax) return std::nullopt;
  }
}

// Second stage, the first process of the sandbox's PID namespace:
//   --second-stage IN OUT ERR INSTRUCTIONS -- program args...
// IN, OUT and ERR are the caller's standard descriptors, INSTRUCTIONS the stage's instructions.
[[noreturn]] void second_stage(int argc, char** argv) {
  // Ends with bubblewrap, whose end is what the launcher's watchers wait for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kExitProfile, errno_text("prctl(PR_SET_PDEATHSIG)"));
  if (argc < 8 || std::string_view(argv[6]) != "--") fail(kExitProfile, "bad internal arguments");
  const CallerFds fds{parse_fd(argv[2]), parse_fd(argv[3]), parse_fd(argv[4])};
  const UniqueFd instructions_fd(parse_fd(argv[5]));
  const auto text = read_spec(instructions_fd.get());
  if (!text) fail(kExitProfile, errno_text("cannot read the sandbox's instructions"));
  const auto instructions = decode(*text);
  if (!instructions) fail(kExitProfile, "the sandbox's instructions are not understood");
  // Nothing the launcher or bubblewrap left open reaches the program (a descriptor of a folder
  // outside the sandbox would lead out of it); the caller's descriptors are put in place by dup2.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(kExitProfile, errno_text("close_range"));
  // Standard error is the setup channel until here; the caller's own goes back in its place.
  const int channel = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (channel < 0 || ::dup2(fds.err, STDERR_FILENO) < 0) fail(kExitProfile, errno_text("cannot restore standard error"));
  if (auto err = check_confinement()) fail(kExitProfile, "the sandbox is not as planned: " + *err);
  if (auto err = verify_layout(instructions->checks)) fail(kExitProfile, "the sandbox is not as planned: " + *err);
  if (auto err = apply_landlock(instructions->layer, instructions->abi)) fail(kExitProfile, "landlock: " + *err);
  if (::write(channel, &kReady, 1) != 1) fail(kExitProfile, "cannot report the sandbox as ready");
  run_as_init(channel, fds, argv + 7);
}

// A sealed memory file holding `text`, rewound.
UniqueFd memory_file(const char* name, const std::string& text) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) fail(kExitProfile, errno_text("memfd_create"));
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(kExitProfile, errno_text("cannot write the sandbox's instructions"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    fail(kExitProfile, errno_text("cannot seal the sandbox's instructions"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) fail(kExitProfile, errno_text("lseek"));
  return fd;
}

// Everything bubblewrap is started with; the descriptors it inherits stay open here until it runs.
struct Launch {
  std::vector<std::string> argv;
  MountPlan plan;
  std::vector<UniqueFd> inherited;
};

// The connected folder's own temporary folder, when the caller named one and a stand-in shows it.
UniqueFd private_tmp_of(const PrivatePlaces& stand_ins, const HostPlaces& places) {
  const bool shown = std::any_of(stand_ins.stand_ins.begin(), stand_ins.stand_ins.end(),
                                 [](const StandIn& s) { return s.private_tmp; });
  if (!shown) return {};
  std::string error;
  UniqueFd fd = open_private_tmp(places.private_tmp, error);
  if (!fd) fail(kExitProfile, "could not set up the sandbox: " + error);
  return fd;
}

// The Landlock layer of a plan: its writable places, but that the guarded caches keep their own
// entries (only those that exist now stay writable), and reads granted by the walk.
LandlockLayer landlock_layer(const MountPlan& plan, const CacheGuard& caches, ReadWalk reads) {
  LandlockLayer layer;
  layer.restrict_writes = plan.writes_restricted;
  for (const auto& w : plan.writable) {
    if (std::find(caches.sealed.begin(), caches.sealed.end(), w) == caches.sealed.end()) {
      layer.writable.push_back(w);
      continue;
    }
    layer.sealed.push_back(w);
    for (auto& entry : writable_entries(w, caches)) layer.writable.push_back(std::move(entry));
  }
  layer.restrict_reads = !reads.walk.empty();
  layer.read_walk = std::move(reads.walk);
  layer.read_skip = std::move(reads.skip);
  layer.deny_tcp = !plan.network;
  layer.scope = true;
  return layer;
}

Launch build_launch(const Profile& profile, int abi, char** program) {
  std::string error;
  const HostPlaces places = host_places_from_environment();
  if (!places.error.empty()) fail(kExitProfile, "could not set up the sandbox: " + places.error);
  const PrivatePlaces stand_ins = private_places(profile, places);
  const UniqueFd private_tmp = private_tmp_of(stand_ins, places);
  Profile linux = translate_for_linux(profile, places);
  const CacheGuard caches = cache_guard(linux, places.home);
  add_cache_rules(linux, caches);
  auto plan = plan_mounts(linux, stand_ins, private_tmp.get(), error);
  drop_host_places();
  if (!plan) fail(kExitProfile, "could not set up the sandbox: " + error);
  // Programs find the private temporary folder where they look first.
  if (stand_ins.temp_replaced && ::setenv("TMPDIR", "/tmp", 1) != 0) fail(kExitProfile, errno_text("setenv"));
  Launch launch;
  StageSpec instructions;
  instructions.abi = abi;
  instructions.layer = landlock_layer(*plan, caches, read_walk(linux, *plan, places.home));
  instructions.checks = layout_checks(*plan);
  auto layout = layout_args(*plan, true, launch.inherited);
  if (!layout) fail(kExitProfile, "could not set up the sandbox: a step of the layout is not known");
  UniqueFd filter;
  if (auto err = export_syscall_filter(SyscallFilter{!plan->network}, filter)) fail(kExitProfile, "seccomp: " + *err);
  UniqueFd instructions_fd = memory_file("qvn-sandbox-stage", encode(instructions));
  UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!exe) fail(kExitProfile, errno_text("cannot open the launcher"));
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
  if (!plan->network || !landlock_scopes(abi)) a.emplace_back("--unshare-net");
  a.insert(a.end(), {"--seccomp", std::to_string(filter.get())});
  a.insert(a.end(), layout->begin(), layout->end());
  a.insert(a.end(), {"--", "/proc/self/fd/" + std::to_string(exe.get()), std::string(kStage), std::to_string(caller[0]),
                     std::to_string(caller[1]), std::to_string(caller[2]), std::to_string(instructions_fd.get()), "--"});
  for (char** p = program; *p != nullptr; ++p) a.emplace_back(*p);
  launch.inherited.push_back(std::move(filter));
  launch.inherited.push_back(std::move(instructions_fd));
  launch.inherited.push_back(std::move(exe));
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

// In the child that becomes bubblewrap: only the planned descriptors are inherited, and
// bubblewrap's messages go to the setup channel. bubblewrap may outlive the launcher (while
// background processes run), so it holds none of the caller's standard descriptors itself.
// It starts only once the launcher says so (a byte on `go`), after the launcher's own guards stand.
[[noreturn]] void exec_bwrap(const Launch& launch, std::vector<char*>& args, int go, int channel, int err_fd) {
  char mark = 0;
  ssize_t got = 0;
  while ((got = ::read(go, &mark, 1)) < 0 && errno == EINTR) {
  }
  if (got != 1) {
    write_text(err_fd, std::string("sandbox-exec: could not set up the sandbox: ") +
                           (got < 0 ? std::strerror(errno) : "the launcher gave no word to start") + "\n");
    std::_Exit(kExitProfile);
  }
  bool ok = true;
  for (const auto& fd : launch.inherited) ok = ok && ::fcntl(fd.get(), F_SETFD, 0) == 0;
  for (const auto& fd : launch.plan.sources) ok = ok && ::fcntl(fd.get(), F_SETFD, 0) == 0;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ok = ok && null >= 0 && ::dup2(null, STDIN_FILENO) >= 0 && ::dup2(null, STDOUT_FILENO) >= 0 &&
       ::dup2(channel, STDERR_FILENO) >= 0;
  if (ok) ::execv(kBwrap, args.data());
  write_text(err_fd, std::string("sandbox-exec: cannot start ") + kBwrap + ": " + std::strerror(errno) + "\n");
  std::_Exit(kExitProfile);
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

  int channel[2], go[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) fail(kExitProfile, errno_text("pipe"));
  UniqueFd read_end(channel[0]), write_end(channel[1]);
  // A socket pair, not a pipe: a child gone early must not end the launcher with SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) fail(kExitProfile, errno_text("socketpair"));
  UniqueFd go_read(go[0]), go_write(go[1]);
  const pid_t child = ::fork();
  if (child < 0) fail(kExitProfile, errno_text("fork"));
  if (child == 0) exec_bwrap(launch, args, go_read.get(), write_end.get(), STDERR_FILENO);
  go_read.reset();
  const std::vector<AbsentEntry> absent = record_absent(launch.plan.absent_protected);
  // The guard of protected entries absent now must stand before anything runs in the sandbox.
  if (!watch_absent(child, absent) || ::send(go_write.get(), "g", 1, MSG_NOSIGNAL) != 1) {
    const int why = errno;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = why;
    fail(kExitProfile, errno_text("could not set up the sandbox: cannot guard protected entries"));
  }
  go_write.reset();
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
  if (argc >= 2 && std::string_view(argv[1]) == kStage) second_stage(argc, argv);
  if (argc < 4 || std::string_view(argv[1]) != "-p")
    fail(kExitUsage, "usage: qvn-sandbox-exec -p PROFILE program [args...]");
  first_stage(argv[2], argv + 3);
}
