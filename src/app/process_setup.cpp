#include "app/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qvn::app {

namespace {

constexpr const char* kDevKeyVariable = "QVN_COMPANION_API_KEY";

// The process-wide values: the development key and the self-pipe (read end, write end).
std::optional<std::string>& dev_key() {
  static std::optional<std::string> key;
  return key;
}
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  // A full pipe already holds a pending quit; the byte can be dropped.
  [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void take_dev_key() {
  if (char* value = std::getenv(kDevKeyVariable); value != nullptr) {
    dev_key() = std::string(value);
    // The text the process started with stays in its memory, where /proc/<pid>/environ reads it
    // even after unsetenv: it is wiped where it lies.
    ::explicit_bzero(value, std::strlen(value));
    ::unsetenv(kDevKeyVariable);
  }
}

bool install_signal_handling() {
  std::signal(SIGPIPE, SIG_IGN);
  // Without the pipe SIGTERM and SIGINT keep their default action: they still end the process.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : {SIGTERM, SIGINT}) ::sigaction(signo, &action, nullptr);
  return true;
}

}  // namespace

void ProcessSetup::apply() {
  take_dev_key();
  static const bool installed = install_signal_handling();
  (void)installed;
}

const std::optional<std::string>& ProcessSetup::dev_api_key() { return dev_key(); }

int ProcessSetup::signal_fd() { return g_signal_pipe[0]; }

int ProcessSetup::take_signals() {
  if (g_signal_pipe[0] < 0) return 0;
  int count = 0;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(g_signal_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      count += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return count;
  }
}

}  // namespace qvn::app
