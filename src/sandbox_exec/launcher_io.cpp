/*
 * Writes messages straight to a descriptor, past any stdio buffer, and can end the process after
 * one.
 */
#include "sandbox_exec/launcher_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qvn::sandbox_exec {

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written also ends the loop, which would otherwise spin.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fail(int code, const std::string& message) {
  write_text(STDERR_FILENO, "sandbox-exec: " + message + "\n");
  // Skips atexit handlers and static destructors.
  std::_Exit(code);
}

}  // namespace qvn::sandbox_exec
