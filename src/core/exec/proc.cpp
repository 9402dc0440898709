#include "core/exec/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text_split.hpp"
#include "base/utf.hpp"

namespace qvn {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kScratchBytes = 16384;
constexpr std::chrono::milliseconds kKillWait{1000};
// Longer limits are as good as none, and keep the deadline arithmetic from overflowing.
constexpr std::uint64_t kMaxTimeoutMs = 100ULL * 365 * 24 * 3600 * 1000;
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

std::error_code last_error() { return {errno, std::system_category()}; }

std::mutex& spawn_lock() {
  static std::mutex lock;
  return lock;
}

// Guarded by the spawn lock; set once.
SpawnHook& installed_hook() {
  static SpawnHook hook;
  return hook;
}

// Children killed but not yet ended, left with no thread to reap them: a later spawn reaps them.
struct KeptForReaping {
  std::mutex mutex;  // apart from the spawn lock: a child may be abandoned while that is held
  std::vector<UniqueFd> pidfds;
};

KeptForReaping& kept_for_reaping_list() {
  static KeptForReaping kept;
  return kept;
}

// Reaps the kept children that have ended; those still running stay.
void reap_kept() {
  auto& kept = kept_for_reaping_list();
  const std::lock_guard lock(kept.mutex);
  std::erase_if(kept.pidfds, [](const UniqueFd& fd) {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
    }
    return r < 0 || info.si_pid != 0;  // reaped, or no longer ours to wait for
  });
}

// --- spawning ---

// Keeps the child's ends of its standard streams clear of 0..2, so that moving them into place
// never overwrites one that is still to be moved.
std::error_code lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_error();
  fd.reset(moved);
  return {};
}

struct StreamEnds {
  UniqueFd child;   // becomes the child's stream; invalid: inherited
  UniqueFd parent;  // our end of a pipe
};

std::error_code open_stream(Stdio mode, bool child_reads, StreamEnds& ends) {
  if (mode == Stdio::Inherit) return {};
  if (mode == Stdio::Null) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return last_error();
    ends.child.reset(fd);
    return lift_above_stdio(ends.child);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ends.child = child_reads ? std::move(read_end) : std::move(write_end);
  ends.parent = child_reads ? std::move(write_end) : std::move(read_end);
  return lift_above_stdio(ends.child);
}

// Whether execve could find something at an absolute candidate: folders that plainly do not hold
// the program are left out with one stat here instead of a failing execve each in the child.
bool may_hold(const std::string& candidate) {
  struct stat st {};
  return candidate.front() != '/' || ::stat(candidate.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The places execve tries, in order: the program itself when it names a path, else each entry
// of the PATH the child will have (an empty entry is the working folder). The last one is always
// tried, so a program found nowhere fails with execve's own error.
std::vector<std::string> exec_candidates(const Command& command) {
  const std::string& name = command.program;
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const auto path = command.env.find("PATH");
  const std::string search = path != command.env.end() ? path->second : kDefaultSearchPath;
  const std::vector<std::string_view> dirs = text_split::split(search, ':');
  std::vector<std::string> out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::string candidate = dirs[i].empty() ? name : std::string(dirs[i]) + "/" + name;
    if (i + 1 == dirs.size() || may_hold(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls
// are allowed, so nothing below allocates.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<char*> candidates;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};
  bool new_process_group = false;
  const std::vector<std::function<void()>>* actions = nullptr;
  int error_fd = -1;
  int passed[kMaxPassedFds] = {};
  int passed_count = 0;
};

[[noreturn]] void child_fail(int error_fd, int error) {
  [[maybe_unused]] const ssize_t n = ::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// Puts the passed descriptors at 3, 4, ...: each source (and the error pipe) is first lifted above
// that range, so no dup2 lands on a descriptor still to be read. Gives the error pipe's new number.
int place_passed_fds(const ChildPlan& plan) {
  const int floor = 3 + plan.passed_count;
  const int error_fd = ::fcntl(plan.error_fd, F_DUPFD_CLOEXEC, floor);
  if (error_fd < 0) child_fail(plan.error_fd, errno);
  int lifted[kMaxPassedFds] = {};
  for (int i = 0; i < plan.passed_count; ++i) {
    lifted[i] = ::fcntl(plan.passed[i], F_DUPFD_CLOEXEC, floor);
    if (lifted[i] < 0) child_fail(error_fd, errno);
  }
  for (int i = 0; i < plan.passed_count; ++i) {
    if (::dup2(lifted[i], 3 + i) < 0) child_fail(error_fd, errno);
  }
  return error_fd;
}

[[noreturn]] void child_main(const ChildPlan& plan) {
  // Handlers and ignored signals of this process are not the program's business: a program
  // must never start with SIGPIPE ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.new_process_group && ::setpgid(0, 0) != 0) child_fail(plan.error_fd, errno);
  for (int target = 0; target < 3; ++target) {
    const int source = plan.stdio[target];
    if (source >= 0 && ::dup2(source, target) < 0) child_fail(plan.error_fd, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.error_fd, errno);
  // Only the three standard streams and the passed descriptors reach the program. The passed
  // ones are put in place last, after the child actions (which may mark every descriptor above
  // the standard streams close-on-exec again).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(plan.error_fd, errno);
  for (const auto& action : *plan.actions) action();
  const int error_fd = plan.passed_count > 0 ? place_passed_fds(plan) : plan.error_fd;

  int error = ENOENT;
  bool denied = false;
  for (char* candidate : plan.candidates) {
    if (candidate == nullptr) break;
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    switch (errno) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ENOTDIR:
      case ELOOP:
      case ENAMETOOLONG:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        error = errno;
        continue;
      default:
        child_fail(error_fd, errno);
    }
  }
  child_fail(error_fd, denied ? EACCES : error);
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::variant<Child, std::error_code> spawn_locked(Command& command) {
  StreamEnds in, out, err;
  if (auto e = open_stream(command.in, true, in)) return e;
  if (auto e = open_stream(command.out, false, out)) return e;
  if (auto e = open_stream(command.err, false, err)) return e;
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return last_error();
  UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

  std::vector<std::string> argv_s{command.program};
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envp_s;
  for (const auto& [name, value] : command.env) envp_s.push_back(name + "=" + value);
  std::vector<std::string> candidates_s = exec_candidates(command);

  ChildPlan plan;
  plan.argv = c_strings(argv_s);
  plan.envp = c_strings(envp_s);
  plan.candidates = c_strings(candidates_s);
  plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  plan.stdio[0] = in.child.get();
  plan.stdio[1] = out.child.get();
  plan.stdio[2] = err.child.get();
  plan.new_process_group = command.new_process_group;
  plan.actions = &command.child_actions;
  plan.error_fd = error_write.get();
  if (command.pass_fds.size() > kMaxPassedFds) return std::make_error_code(std::errc::too_many_files_open);
  for (const int fd : command.pass_fds) plan.passed[plan.passed_count++] = fd;

  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) child_main(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::error_code(fork_errno, std::system_category());

  error_write.reset();
  in.child.reset();
  out.child.reset();
  err.child.reset();

  int child_error = 0;
  ssize_t n;
  while ((n = ::read(error_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == sizeof child_error) {
    wait_blocking(pid);
    return std::error_code(child_error, std::system_category());
  }
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const std::error_code e = last_error();
    ::kill(pid, SIGKILL);  // still our unreaped child, so the pid is its own
    wait_blocking(pid);
    return e;
  }
  return Child(pid, UniqueFd(pidfd), std::move(in.parent), std::move(out.parent), std::move(err.parent));
}

// --- supervision ---

int raw_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

std::error_code set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

// A descriptor registered with the event loop, on its own duplicate so that closing the
// original never leaves the loop watching a reused number.
std::optional<asio::posix::stream_descriptor> watch(const asio::any_io_executor& ex, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::nullopt;
  return asio::posix::stream_descriptor(ex, copy);
}

// Waits until the child has ended or the limit has passed, and reaps it if it has ended.
asio::awaitable<void> wait_at_most(Child& child, std::chrono::milliseconds limit) {
  if (child.try_wait() || child.reaped()) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto exit = watch(ex, child.pidfd());
  if (!exit) {
    child.try_wait();
    co_return;
  }
  // A pidfd can wake its watcher before the process has ended (recent kernels do so when the
  // child execs), so a wake-up counts only once the child can be reaped.
  asio::steady_timer timer(ex, limit);
  while (!child.try_wait() && timer.expiry() > std::chrono::steady_clock::now()) {
    co_await (exit->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
              timer.async_wait(asio::use_awaitable));
  }
}

struct Outcome {
  enum Kind { Done, WaitFailed, TimeUp, Overflow } kind;
  std::optional<WaitResult> wait;
};

class Supervisor {
 public:
  Supervisor(const asio::any_io_executor& ex, Child& child, Pipe& out, Pipe& err, const ProcSpec& job)
      : ex_(ex), child_(child), out_(out), err_(err), max_(job.max_output), timer_(ex) {
    timer_.expires_after(std::chrono::milliseconds(std::min(job.timeout_ms, kMaxTimeoutMs)));
    if (out_.reader) out_watch_ = watch(ex_, out_.reader.get());
    if (err_.reader) err_watch_ = watch(ex_, err_.reader.get());
    exit_watch_ = watch(ex_, child_.pidfd());
  }

  asio::awaitable<Outcome> supervise() {
    for (;;) {
      if (out_.drain(max_) || err_.drain(max_)) co_return Outcome{Outcome::Overflow, std::nullopt};
      if (!waited_) waited_ = child_.try_wait();
      if (waited_ && !out_.reader && !err_.reader) {
        co_return Outcome{std::holds_alternative<int>(*waited_) ? Outcome::Done : Outcome::WaitFailed, waited_};
      }
      if (timer_.expiry() <= std::chrono::steady_clock::now()) co_return Outcome{Outcome::TimeUp, waited_};
      co_await wake();
    }
  }

 private:
  using Wait = decltype(std::declval<asio::posix::stream_descriptor&>().async_wait(
      asio::posix::stream_descriptor::wait_read, asio::deferred));

  void add(std::optional<asio::posix::stream_descriptor>& w, bool live, std::vector<Wait>& waits) {
    if (!live) w.reset();
    if (w) waits.push_back(w->async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred));
  }

  // Until a stream has data or ends, the child ends, or the time limit passes.
  asio::awaitable<void> wake() {
    std::vector<Wait> waits;
    add(out_watch_, out_.reader.valid(), waits);
    add(err_watch_, err_.reader.valid(), waits);
    add(exit_watch_, !waited_, waits);
    if (waits.empty()) {
      co_await timer_.async_wait(asio::use_awaitable);
      co_return;
    }
    co_await (asio::experimental::make_parallel_group(std::move(waits))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable) ||
              timer_.async_wait(asio::use_awaitable));
  }

  asio::any_io_executor ex_;
  Child& child_;
  Pipe& out_;
  Pipe& err_;
  std::uint64_t max_;
  asio::steady_timer timer_;
  std::optional<asio::posix::stream_descriptor> out_watch_, err_watch_, exit_watch_;
  std::optional<WaitResult> waited_;
};

// Ends the child and, while its process id is still ours, everything in its process group.
asio::awaitable<void> kill_group(Child& child) {
  if (!child.reaped()) {
    // The child is unreaped, so its id (and the group id it leads) cannot have been reused.
    Command kill;
    kill.program = "/bin/kill";
    kill.args = {"-KILL", "--", "-" + std::to_string(child.pid())};
    kill.in = kill.out = kill.err = Stdio::Null;
    auto killer = proc::spawn(std::move(kill));
    if (auto* k = std::get_if<Child>(&killer)) co_await wait_at_most(*k, kKillWait);
  }
  child.signal(SIGKILL);
  co_await wait_at_most(child, kKillWait);
}

}  // namespace

// --- Child ---

Child::Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::~Child() { abandon(); }

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

std::optional<WaitResult> Child::try_wait() {
  if (!pidfd_) return std::nullopt;
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    // No longer ours to wait for (or to signal).
    const std::error_code e = last_error();
    pidfd_.reset();
    return e;
  }
  if (info.si_pid == 0) return std::nullopt;
  pidfd_.reset();
  return raw_status(info);
}

bool Child::signal(int sig) {
  return pidfd_ && ::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) == 0;
}

void Child::abandon() noexcept {
  if (!pidfd_) return;
  signal(SIGKILL);
  pollfd ended{pidfd_.get(), POLLIN, 0};
  ::poll(&ended, 1, static_cast<int>(kKillWait.count()));
  if (try_wait() || !pidfd_) return;
  // Not gone within the wait (held in the kernel): reaped when it goes, off this thread.
  proc::reap_when_ended(std::move(pidfd_));
}

// --- Pipe ---

bool Pipe::drain(std::uint64_t max) {
  char scratch[kScratchBytes];
  while (reader) {
    const ssize_t n = ::read(reader.get(), scratch, sizeof scratch);
    if (n > 0) {
      buf.append(scratch, static_cast<std::size_t>(n));
      if (buf.size() > max) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    reader.reset();  // end of stream, or an error that ends it all the same
  }
  return false;
}

std::string Pipe::text(std::uint64_t max) const {
  return utf::sanitize_utf8(proc::cut_at_char_boundary(buf, max));
}

// --- proc ---

namespace proc {

asio::awaitable<void> wait_exit(Child& child, std::uint64_t limit_ms) {
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, kMaxTimeoutMs));
  co_await wait_at_most(child, limit);
}

bool set_spawn_hook(SpawnHook hook) {
  std::lock_guard lock(spawn_lock());
  SpawnHook& cell = installed_hook();
  if (cell || !hook) return false;
  cell = std::move(hook);
  return true;
}

void reap_when_ended(UniqueFd pidfd, const fault::ThreadStarter& start) noexcept {
  try {
    const auto fd = std::make_shared<UniqueFd>(std::move(pidfd));
    const auto reap = [fd] {
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(fd->get()), &info, WEXITED) < 0 && errno == EINTR) {
      }
    };
    if (auto thread = fault::try_spawn_thread(start, reap)) {
      thread->detach();
      return;
    }
    // No thread to be had (a process or memory limit), so nothing else holds the descriptor:
    // kept for the next spawn to reap.
    auto& kept = kept_for_reaping_list();
    const std::lock_guard lock(kept.mutex);
    kept.pidfds.push_back(std::move(*fd));
  } catch (...) {
    // Not even memory for the list: the descriptor closes and the ended child stays a zombie
    // until this process ends, which is still better than ending it now.
  }
}

std::size_t kept_for_reaping() {
  auto& kept = kept_for_reaping_list();
  const std::lock_guard lock(kept.mutex);
  return kept.pidfds.size();
}

std::variant<Child, std::error_code> spawn(Command command) {
  reap_kept();
  std::lock_guard lock(spawn_lock());
  if (const SpawnHook& hook = installed_hook()) hook(command);
  return spawn_locked(command);
}

namespace {

asio::awaitable<ProcOutput> run_supervised(ProcSpec job) {
  Command command;
  command.program = job.program;
  command.args = job.args;
  command.cwd = job.cwd;
  command.env = job.env;
  command.in = job.null_stdin ? Stdio::Null : Stdio::Pipe;
  command.out = Stdio::Pipe;
  command.err = job.null_stderr ? Stdio::Null : Stdio::Pipe;
  command.new_process_group = true;
  auto spawned = spawn(std::move(command));
  if (auto* error = std::get_if<std::error_code>(&spawned)) co_return ProcOutput{{}, {}, ProcSpawnFailed{*error}};
  Child& child = std::get<Child>(spawned);

  // Held unwritten until the end: a program that reads its input waits for the time limit.
  UniqueFd held_stdin = child.take_stdin();
  Pipe out{child.take_stdout(), {}};
  Pipe err{child.take_stderr(), {}};
  for (Pipe* p : {&out, &err}) {
    if (p->reader && set_nonblocking(p->reader.get())) p->reader.reset();
  }

  const auto ex = co_await asio::this_coro::executor;
  Outcome outcome = co_await Supervisor(ex, child, out, err, job).supervise();

  ProcEnd end;
  switch (outcome.kind) {
    case Outcome::Done:
    case Outcome::WaitFailed:
      end = exit_end(*outcome.wait);
      break;
    case Outcome::TimeUp:
      co_await kill_group(child);
      end = ProcTimeout{outcome.wait ? exit_code(*outcome.wait) : std::nullopt};
      break;
    case Outcome::Overflow:
      co_await kill_group(child);
      end = ProcOverflow{};
      break;
  }
  held_stdin.reset();
  co_return ProcOutput{out.text(job.max_output), err.text(job.max_output), end};
}

}  // namespace

asio::awaitable<ProcOutput> run(ProcSpec job) {
  // The supervision waits on several operations at once; on a multi-threaded runtime their
  // completions must not run concurrently, so the whole run stays on one strand.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await fault::run_on(strand, run_supervised(std::move(job)));
}

std::optional<std::int32_t> exit_code(const WaitResult& wait) {
  const int* status = std::get_if<int>(&wait);
  if (status == nullptr || (*status & 0x7f) != 0) return std::nullopt;
  return (*status >> 8) & 0xff;
}

ProcEnd exit_end(const WaitResult& wait) {
  if (auto code = exit_code(wait)) return ProcExit{*code};
  return ProcNoCode{};
}

std::string_view cut_at_char_boundary(std::string_view bytes, std::uint64_t max) {
  if (bytes.size() <= max) return bytes;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80; };
  std::size_t cut = static_cast<std::size_t>(max);
  for (int steps = 0; cut > 0 && continuation(cut) && steps < 3; ++steps) --cut;
  return bytes.substr(0, continuation(cut) ? static_cast<std::size_t>(max) : cut);
}

}  // namespace proc
}  // namespace qvn
