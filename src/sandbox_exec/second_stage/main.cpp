// qvn-sandbox-init IN OUT ERR INSTRUCTIONS -- program [args...]
//
// The sandbox launcher's second stage, started by bubblewrap as the first process of the
// sandbox's PID namespace. It checks that the sandbox stands as planned, applies the Landlock
// layer and starts the program (sandbox_init.hpp). IN, OUT and ERR are the caller's standard
// descriptors, INSTRUCTIONS the sealed memory file of the stage's instructions (stage_spec.hpp);
// standard error is the setup channel to the launcher. A small static program of its own: it
// starts for every command, inside the sandbox, and holds nothing but what it checks.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "sandbox_exec/confinement.hpp"
#include "sandbox_exec/landlock.hpp"
#include "sandbox_exec/launcher_io.hpp"
#include "sandbox_exec/layout_check.hpp"
#include "sandbox_exec/sandbox_init.hpp"
#include "sandbox_exec/stage_spec.hpp"

namespace qvn::sandbox_exec {
namespace {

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

[[noreturn]] void second_stage(int argc, char** argv) {
  // Ends with bubblewrap, whose end is what the launcher's watchers wait for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kExitProfile, errno_text("prctl(PR_SET_PDEATHSIG)"));
  if (argc < 7 || std::string_view(argv[5]) != "--") fail(kExitProfile, "bad internal arguments");
  const CallerFds fds{parse_fd(argv[1]), parse_fd(argv[2]), parse_fd(argv[3])};
  const UniqueFd instructions_fd(parse_fd(argv[4]));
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
  if (::write(channel, &kReadyMark, 1) != 1) fail(kExitProfile, "cannot report the sandbox as ready");
  run_as_init(channel, fds, argv + 6);
}

}  // namespace
}  // namespace qvn::sandbox_exec

int main(int argc, char** argv) { qvn::sandbox_exec::second_stage(argc, argv); }
