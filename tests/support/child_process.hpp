#pragma once
// Child processes for tests: a program run to its end (openssl, git, ...), and a long-running peer
// whose standard output is read line by line (a node script serving on 127.0.0.1).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvn::test {

// Runs argv[0] (looked up on PATH) with the given arguments and waits for it; gives its exit
// status (-1 when it could not be started or did not exit normally). Output goes to the test's.
int run_program(const std::vector<std::string>& argv);

// A child whose standard output is a pipe read line by line, and whose standard input is a pipe
// that stays open, with nothing written, until the child is killed and reaped on destruction (or
// the test process dies).
class ChildProcess {
 public:
  // extra_env entries ("NAME=value") are added to (or replace entries of) the test's environment.
  // With `merge_stderr` the child's standard error goes into the same pipe as its output.
  // `pass_fds` reach the child as its descriptors 3, 4, ... in order.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                        bool merge_stderr = false, const std::vector<int>& pass_fds = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line end, or nothing when none came within the
  // time limit or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // Sends the signal and waits up to `limit` for the child to end: its exit status, 128 plus the
  // signal's number when a signal ended it, nothing when it still runs.
  std::optional<int> stop(int signo, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffered_;
  bool eof_ = false;
};

// A node script acting as the far end of a connection, with Debian's node modules (ws) on
// NODE_PATH. The script listens on 127.0.0.1 and prints the port as its first line; further lines
// report what it saw, for the test to read.
class NodePeer {
 public:
  explicit NodePeer(const std::string& script, const std::vector<std::string>& args = {});
  std::uint16_t port() const { return port_; }
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return child_.read_line(limit);
  }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace qvn::test
