#pragma once
// How a caller tells the launcher where the host session keeps its secrets. Commands run with a
// reduced environment that leaves out the agent socket, the GnuPG home and the session bus, so
// the launcher cannot learn them from the variables it sees. The caller passes the host's own
// values as QVN_SANDBOX_HOST_<NAME>; the launcher prefers them, and removes every such variable
// before the program starts, so the command never sees them.

#include <array>
#include <string_view>

namespace qvn::sandbox_exec {

inline constexpr std::string_view kHostPlacePrefix = "QVN_SANDBOX_HOST_";

inline constexpr std::array<std::string_view, 6> kHostPlaceNames = {
    "HOME", "XDG_RUNTIME_DIR", "TMPDIR", "SSH_AUTH_SOCK", "GNUPGHOME", "DBUS_SESSION_BUS_ADDRESS"};

// The connected folder's own temporary folder (in the support folder), which the launcher shows at
// /tmp, /var/tmp and the host's $TMPDIR where the profile lets the temporary areas be written.
// Removed with the host's values before the program starts.
inline constexpr std::string_view kPrivateTmpVariable = "QVN_SANDBOX_PRIVATE_TMP";

}  // namespace qvn::sandbox_exec
