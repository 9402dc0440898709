#pragma once
// Places the profile language names in macOS terms, or cannot name at all, translated for Linux:
// the temporary folders, and the secret-holding sockets and folders of a Linux desktop session.

#include <string>
#include <vector>

#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

// The environment values the translation depends on.
struct HostPlaces {
  std::string home;         // $HOME, or the password entry's home
  std::string runtime_dir;  // $XDG_RUNTIME_DIR, or /run/user/<uid>
  std::string tmpdir;       // $TMPDIR when absolute, else empty
  std::string ssh_auth_sock;
  std::string gnupg_home;
  std::string dbus_session_address;
  std::vector<std::string> agent_dirs;  // ssh-agent's own folders (/tmp/ssh-*) of this user
  std::string private_tmp;              // the connected folder's own temporary folder, when named
  std::string error;                    // set when they could not be looked for
};

// From the host's values the caller passed (host_places.hpp), else from the launcher's own
// environment; without the agent folders.
HostPlaces host_places_from_environment();
// Looks for ssh-agent's own folders in the temporary folders (setting `error` when one cannot be
// listed). Only where the sandbox shows the host's temporary folders and a socket can be opened.
void find_agent_dirs(HostPlaces& places);
// Removes the caller's host values from the environment the program will get.
void drop_host_places();

// Drops the filters that name the macOS temporary folders (the sandbox shows private places
// there instead, private_places.hpp), gives ~/Movies rules a ~/Videos twin, and appends rules
// hiding the session's secret places.
Profile translate_for_linux(Profile profile, const HostPlaces& places);

// The folders and sockets that hold secrets no profile line names on Linux, for `profile`:
// folders as a whole wherever that hides nothing the profile allows (the runtime folder, an agent
// socket's folder). With `system_sockets` (the launcher runs as root) the system's service
// manager and bus sockets as well.
std::vector<std::string> secret_places(const HostPlaces& places, const Profile& profile, bool system_sockets);

}  // namespace qvn::sandbox_exec
