/*
 * Sends a line to the system log, opened once on first use, and to standard error.
 */
#include "app/app_log.hpp"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace qvn::app {

void write_log_line(std::string_view line) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("qvn-companion", LOG_PID, LOG_USER); });
  // `%s` needs a terminating zero, which a string_view need not have.
  const std::string text(line);
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace qvn::app
