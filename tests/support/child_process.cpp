/*
 * Starts programs with posix_spawnp and talks to them through pipes. run_program and ChildProcess
 * both build an environment with merged_env and hand it to spawn, which wires up the descriptors
 * and gives a pid or -1. A ChildProcess owns its pid until stop or the destructor reaps it, and
 * read_line cuts the raw bytes of the pipe into lines by way of buffered_. NodePeer is a
 * ChildProcess running node, whose first output line has to be a port number.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace qvn::test {
namespace {

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// null marks the end of the list for posix_spawnp.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared up to the '=', so an extra "HOME=/tmp/a" pushes out an inherited
    // "HOME=/root" but leaves "HOMEPAGE=x" alone.
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd, bool merge_stderr = false, const std::vector<int>& pass_fds = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Lifted above the targets first, so no dup2 lands on a descriptor still to be passed.
  std::vector<int> lifted;
  // With pass_fds {4, 3}, copying 4 straight onto 3 would destroy the old 3 before it reached 4.
  // The lifted copies close on exec, so the child keeps just the ones dup2 places from 3 upwards.
  for (const int fd : pass_fds) lifted.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, lifted[i], static_cast<int>(3 + i));
  }
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stdout_fd >= 0 && merge_stderr) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDERR_FILENO);
  // posix_spawnp wants mutable char pointers, hence the local copies.
  auto args = argv;
  auto envs = env;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, c_strings(args).data(),
                              c_strings(envs).data());
  posix_spawn_file_actions_destroy(&actions);
  for (const int fd : lifted) ::close(fd);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR tries again.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal gives -1 here, whereas stop reports 128 plus the signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, merged_env({}), -1, -1);
  return pid < 0 ? -1 : wait_exit(pid);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                           bool merge_stderr, const std::vector<int>& pass_fds) {
  int out[2];
  int in[2];
  // Close-on-exec keeps the parent's pipe ends out of children. A child holding its own copy of
  // in[1] would never see its standard input end.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe2 failed");
  }
  // The child's ends are closed here right after the spawn: while this process held out[1],
  // read_line could never see the end of the output.
  pid_ = spawn(argv, merged_env(extra_env), in[0], out[1], merge_stderr, pass_fds);
  ::close(out[1]);
  ::close(in[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];
  // The destructor does not run for a constructor that throws, so the remaining ends are closed by
  // hand.
  if (pid_ < 0) {
    ::close(out_fd_);
    ::close(in_fd_);
    throw std::runtime_error("cannot start " + argv.front());
  }
}

ChildProcess::~ChildProcess() {
  // After stop has reaped the child its pid may belong to another process, so it must not be
  // signalled again.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_);
  }
  ::close(out_fd_);
  ::close(in_fd_);
}

std::optional<int> ChildProcess::stop(int signo, std::chrono::milliseconds limit) {
  if (ended_) return ended_;
  ::kill(pid_, signo);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with status 3 gives 3; an end by SIGTERM (15) gives 143.
      ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return ended_;
    }
    // Tested after waitpid, so even a zero limit looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(20000);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines come before the checks for time and end of output, so lines that arrived in
    // one chunk are still handed out after the child has closed its output.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (eof_ || left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      // Zero bytes or a real error ends the output for good; an interrupted read is retried.
      eof_ = n == 0 || errno != EINTR;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args)
    : child_(
          [&] {
            // The peer ends by itself when the test process goes away (its stdin then closes),
            // even if the test is killed before it can stop the peer.
            std::vector<std::string> argv{
                "node", "-e", "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();\n" + script};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          {"NODE_PATH=/usr/share/nodejs"}) {
  // If this fails or the port does not parse, child_ is already built, so its destructor kills
  // node during unwinding.
  const auto line = child_.read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("node peer printed no port");
  port_ = static_cast<std::uint16_t>(std::stoul(*line));
}

}  // namespace qvn::test
