#pragma once
// What the second stage confirms about its own process before anything runs in the sandbox, since
// bubblewrap was asked for it: no capability left (but the bounding set), no_new_privs set, the system-call
// filter loaded, and a terminal session of its own (no controlling terminal).

#include <optional>
#include <string>
#include <string_view>

namespace qvn::sandbox_exec {

// An error text for the first thing that is not so.
std::optional<std::string> check_confinement();

// The same decision on a /proc/PID/status text and the process's own and session ids.
std::optional<std::string> check_status_text(std::string_view status, long pid, long session);

}  // namespace qvn::sandbox_exec
