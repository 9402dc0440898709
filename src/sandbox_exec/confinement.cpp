/*
 * Reads the calling process's own status from /proc and its session id, then judges both in
 * check_status_text, which works on plain values and needs no live process. The first failed
 * condition is returned as text; no value means all of them hold. A missing status line counts as
 * a failure.
 */
#include "sandbox_exec/confinement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

namespace {

// The value of "Name:\t..." in a status text, empty when the line is missing.
std::string_view field(std::string_view status, std::string_view name) {
  for (std::size_t at = 0; at < status.size();) {
    // A last line without a newline ends at the text's end; `at` then passes the size and the loop
    // stops.
    const auto nl = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, nl - at);
    at = nl + 1;
    // The colon must follow at once, so "Seccomp" does not pick up "Seccomp_filters:".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
  }
  return {};
}

bool all_zero(std::string_view hex) {
  // An empty value means the line was missing, which must not pass as no capabilities.
  if (hex.empty()) return false;
  for (const char c : hex) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_status_text(std::string_view status, long pid, long session) {
  // The bounding set may stay (bubblewrap keeps it when started by root): with no_new_privs no
  // program started from here gains a capability, root's included.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    if (!all_zero(field(status, set))) return std::string("capabilities left (") + set + ")";
  }
  if (field(status, "NoNewPrivs") != "1") return std::string("no_new_privs is not set");
  // Mode 2 is filter mode; 0 is off and 1 is strict mode.
  if (field(status, "Seccomp") != "2") return std::string("the system-call filter is not loaded");
  // A session leader's session id equals its process id.
  if (session != pid) return std::string("the terminal session is the caller's");
  return std::nullopt;
}

std::optional<std::string> check_confinement() {
  const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string("cannot read /proc/self/status: ") + std::strerror(errno);
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read /proc/self/status: ") + std::strerror(errno);
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  const pid_t session = ::getsid(0);
  if (session < 0) return std::string("getsid: ") + std::strerror(errno);
  return check_status_text(text, ::getpid(), session);
}

}  // namespace qvn::sandbox_exec
