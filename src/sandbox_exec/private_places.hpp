#pragma once
// The host's shared places, through which a command would reach every other program of the user:
// the temporary folders hold their files and sockets (a tmux server runs whatever it is sent, a
// display server, agents), /dev/shm their shared memory, /run the system's and the session's
// services. None of them is shown to a command. Where a profile lets the temporary areas be
// written, /tmp, /var/tmp and the host's $TMPDIR are the connected folder's own temporary folder
// (kept between its commands, 0700, in the support folder), or an empty one of the launch's own
// when the caller names none; /dev/shm is always a fresh one of the launch's own; where the
// network is open, /run (and a /var/run of its own) shows only the resolver's files that the
// resolver configuration leads to there, never a socket. Whatever the profile names below these
// places (a connected folder in /tmp) is brought back into them.

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

// One shared place and what the sandbox shows instead.
struct StandIn {
  std::string path;
  bool private_tmp = false;  // the connected folder's temporary folder; else an empty file system
  bool writable = false;
  unsigned mode = 0755;  // of an empty file system
  friend bool operator==(const StandIn&, const StandIn&) = default;
};

struct PrivatePlaces {
  std::vector<StandIn> stand_ins;
  // Files under a replaced /run that name resolution reads (the real paths the resolver's
  // configuration leads to), brought back read-only.
  std::vector<std::string> resolver_files;
  bool temp_replaced = false;  // the program's TMPDIR is /tmp
};

// The temporary areas as the core's profiles name them (macOS names), and whether a filter is one.
bool is_temp_area(std::string_view path);

// The stand-ins for a profile (as the core wrote it, before translation) on this host.
PrivatePlaces private_places(const Profile& profile, const HostPlaces& places);

// Opens the folder's private temporary folder `path` (creating it and its parent, mode 0700,
// where missing; the parent's parent must exist). Refused unless both are folders of the caller's
// own, reached without a link at their own names. The folder's mode is set to 0700.
UniqueFd open_private_tmp(const std::string& path, std::string& error);

// Makes `relative` (a path below the folder open as `root`) exist as a folder, or an empty file,
// for a mount: whatever stands in the way (a file, a link, a folder where a file is due) is moved
// aside under a name of its own, and no link is followed at any step.
bool make_mount_point(int root, std::string_view relative, bool directory, std::string& error);

}  // namespace qvn::sandbox_exec
