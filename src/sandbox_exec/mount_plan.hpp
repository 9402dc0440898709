#pragma once
// Turns a profile's decisions into a mount layout: a read-only root, writable binds where writing
// is allowed, empty unreadable folders and files over what may not be read, and read-only binds
// over protected entries inside writable areas. Every named path that exists is laid out parents
// first, each compared with what its nearest laid-out ancestor already shows.
//
// Every bind takes its source from a descriptor the planner opened without following a link at
// any step (a link above the path is accepted only where no sandboxed command can write), and the
// decision for it is made from that descriptor: a link swapped in after planning cannot redirect
// what is bound. The descriptors stay open in the plan until the mounts are made.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "sandbox_exec/private_places.hpp"
#include "sandbox_exec/profile.hpp"

namespace qvn::sandbox_exec {

// One step of the layout, applied in order on top of the host's whole tree (bound at "/"), a fresh
// /dev and a fresh /proc.
struct MountOp {
  enum Kind : std::uint8_t {
    kBind,       // the entry opened as `source`, writable
    kRoBind,     // the entry opened as `source`, read-only
    kTmpfs,      // an empty folder with `mode`, made read-only once what lies below it is in place
    kFreshTmpfs, // an empty writable folder with `mode`, of the launch's own
    kEmptyFile,  // an empty read-only file with `mode`
    kSymlink,    // a link to `target` (inside an emptied folder)
    kRemountRo,  // the folder mounted at `path` made read-only (after what lies below it)
  };
  Kind kind = kBind;
  std::string path;
  std::string target;
  unsigned mode = 0;
  int source = -1;  // binds: the index of the source in MountPlan::sources
  dev_t dev = 0;    // binds: the identity of the source, checked once the layout stands
  ino_t ino = 0;
  friend bool operator==(const MountOp&, const MountOp&) = default;
};

struct MountPlan {
  bool root_writable = false;         // "/" bound writable
  std::vector<MountOp> ops;           // in order
  std::vector<UniqueFd> sources;      // the binds' sources (O_PATH, close-on-exec)
  std::vector<std::string> writable;  // the write allow-list for the Landlock layer
  bool writes_restricted = true;      // false when the profile lets everything be written
  bool network = false;
  std::vector<std::string> absent_protected;  // write-denied entries in writable areas, absent now
};

// Fails (with a message) for layouts a mount tree cannot express, such as a profile that denies
// reading the whole disk, and whenever a named path cannot be examined for certain (any error but
// its absence, or a link above it inside a writable area). `places` stand in for the host's
// shared places; `private_tmp` is the connected folder's temporary folder that the private ones
// show (-1: none), in which the mount points of what is brought back are made.
std::optional<MountPlan> plan_mounts(const Profile& profile, const PrivatePlaces& places, int private_tmp,
                                     std::string& error);
std::optional<MountPlan> plan_mounts(const Profile& profile, std::string& error);

}  // namespace qvn::sandbox_exec
