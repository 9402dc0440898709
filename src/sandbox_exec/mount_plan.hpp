#pragma once
// Turns a profile's decisions into a mount layout: a read-only root, writable binds where writing
// is allowed, empty unreadable folders and files over what may not be read, and read-only binds
// over protected entries inside writable areas. Every named path that exists is laid out parents
// first, each compared with what its nearest laid-out ancestor already shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

// One step of the layout, applied in order on top of the host's whole tree (bound at "/"), a fresh
// /dev and a fresh /proc. Binds take the host's entry at the same path.
struct MountOp {
  enum Kind : std::uint8_t {
    kBind,       // the host's entry, writable
    kRoBind,     // the host's entry, read-only
    kTmpfs,      // an empty folder with `mode`
    kEmptyFile,  // an empty read-only file with `mode`
    kSymlink,    // a link to `target` (inside an emptied folder)
    kRemountRo,  // the folder mounted at `path` made read-only (after what lies below it)
  };
  Kind kind = kBind;
  std::string path;
  std::string target;
  unsigned mode = 0;
  friend bool operator==(const MountOp&, const MountOp&) = default;
};

struct MountPlan {
  bool root_writable = false;         // "/" bound writable
  std::vector<MountOp> ops;           // in order
  std::vector<std::string> writable;  // the write allow-list for the Landlock layer
  bool writes_restricted = true;      // false when the profile lets everything be written
  bool network = false;
  std::vector<std::string> absent_protected;  // write-denied entries in writable areas, absent now
};

// Fails (with a message) for layouts a mount tree cannot express, such as a profile that denies
// reading the whole disk.
std::optional<MountPlan> plan_mounts(const Profile& profile, std::string& error);

}  // namespace qvn::sandbox_exec
