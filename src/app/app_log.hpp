#pragma once
// The application's few log lines (launch and migration): one plain line each, to the system log
// and to standard error. Never a secret.

#include <string_view>

namespace qvn::app {

void write_log_line(std::string_view line);

}  // namespace qvn::app
