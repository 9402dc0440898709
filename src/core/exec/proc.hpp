#pragma once
// The one place where the core starts child processes, and the runner that supervises a child:
// its own process group, both output streams collected up to a cap, a time limit, and a kill of
// the whole group when the limit or the cap is hit.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/fault.hpp"
#include "base/unique_fd.hpp"

namespace qvn {

// What proc::run starts and how.
struct ProcSpec {
  std::string program;  // a name without "/" is looked up on the PATH of env
  std::vector<std::string> args;
  std::optional<std::string> cwd;           // absent: the process's own
  std::map<std::string, std::string> env;   // the child's complete environment
  std::uint64_t timeout_ms = 0;             // counted from just after the spawn
  std::uint64_t max_output = 0;             // byte cap per collected stream
  bool null_stdin = false;   // false: an open pipe that never receives anything
  bool null_stderr = false;  // false: collected like standard output
};

// How a run ended; the variant index is the tag the callers report.
struct ProcExit {
  std::int32_t code = 0;
  friend bool operator==(const ProcExit&, const ProcExit&) = default;
};
struct ProcNoCode {
  friend bool operator==(const ProcNoCode&, const ProcNoCode&) = default;
};
struct ProcTimeout {
  std::optional<std::int32_t> code;  // only when the child itself had exited normally
  friend bool operator==(const ProcTimeout&, const ProcTimeout&) = default;
};
struct ProcOverflow {
  friend bool operator==(const ProcOverflow&, const ProcOverflow&) = default;
};
struct ProcSpawnFailed {
  std::error_code error;
  friend bool operator==(const ProcSpawnFailed&, const ProcSpawnFailed&) = default;
};
using ProcEnd = std::variant<ProcExit, ProcNoCode, ProcTimeout, ProcOverflow, ProcSpawnFailed>;

struct ProcOutput {
  std::string stdout;
  std::string stderr;
  ProcEnd end;
};

// A raw wait status (as waitpid reports it) or the error of the wait.
using WaitResult = std::variant<int, std::error_code>;

// One collected output stream of a child.
struct Pipe {
  UniqueFd reader;  // non-blocking; invalid once the stream has ended or failed
  std::string buf;

  // Reads what is ready without blocking. True when buf now holds more than max bytes.
  bool drain(std::uint64_t max);
  // The first max bytes (cut on a character boundary) as UTF-8, invalid sequences replaced.
  std::string text(std::uint64_t max) const;
};

// Where a standard stream of a spawned child goes.
enum class Stdio : std::uint8_t { Inherit, Null, Pipe };

// A child about to be spawned. The spawn hook may add child actions.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // exactly the child's environment
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  bool new_process_group = false;
  // Descriptors the program gets as 3, 4, ... in this order (at most kMaxPassedFds); every other
  // descriptor above the standard streams is closed on exec.
  std::vector<int> pass_fds;
  // Run in the child after it is created and before the program starts. They run in a copy of
  // a multi-threaded process, so they may only make async-signal-safe calls.
  std::vector<std::function<void()>> child_actions;
};

inline constexpr std::size_t kMaxPassedFds = 8;

using SpawnHook = std::function<void(Command&)>;

// A started child. Until it has been reaped it is killed (SIGKILL, the child alone) and reaped
// when the object goes away, so an abandoned child never outlives its owner or stays a zombie.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return !pidfd_.valid(); }

  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Reaps the child if it has ended; nothing while it runs. Once a result is returned the
  // child is reaped and its process id may belong to another process.
  std::optional<WaitResult> try_wait();
  // Signals the child through its process descriptor; false once it has been reaped.
  bool signal(int sig);

 private:
  void abandon() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
};

namespace proc {

// Reaps a child that did not end when it was killed (held in the kernel) once it ends, on a
// thread started through `start` (empty: a guarded thread of our own). When no thread can be
// started the child is kept for later: every later spawn reaps those of them that have ended.
// Never throws, so a refused thread never ends the program.
void reap_when_ended(UniqueFd pidfd, const fault::ThreadStarter& start = {}) noexcept;

// How many children are kept for a later spawn to reap.
std::size_t kept_for_reaping();

// Installs the process-wide spawn hook once; later calls change nothing and return false.
bool set_spawn_hook(SpawnHook hook);

// Starts a child under the process-wide spawn lock, after the spawn hook has seen the command.
std::variant<Child, std::error_code> spawn(Command command);

// Waits until the child has ended (and reaps it) or `limit_ms` has passed, on the calling
// coroutine's executor.
boost::asio::awaitable<void> wait_exit(Child& child, std::uint64_t limit_ms);

// Runs a child to its end as described by job; never fails (spawn errors are an end).
boost::asio::awaitable<ProcOutput> run(ProcSpec job);

ProcEnd exit_end(const WaitResult& wait);
std::optional<std::int32_t> exit_code(const WaitResult& wait);

// At most max bytes, never splitting a valid UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view bytes, std::uint64_t max);

}  // namespace proc
}  // namespace qvn
