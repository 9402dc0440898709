#pragma once
// Reads of small files that the kernel answers from its caches alone: a quick first try of the
// read tool, run on the blocking pool like every file-system step.
//
// It gives up, without a disk read, the moment any step would need the file system to do more;
// its caller then takes the full road, which also words every failure; this module never answers
// one. It is no licence to run elsewhere than the pool: opening a file runs the system's
// permission hooks (an on-access scanner's fanotify listener, a FUSE server), which can hold the
// open for as long as they like, and none of the flags below skips them.
//
// What keeps each step in memory:
// - the folder's file system keeps its names and inodes in memory and serves page-cache reads
//   without waiting (a local disk file system, checked once), and the lookup never leaves that
//   file system (no mount crossing);
// - the path is resolved from the kernel's name cache only (RESOLVE_CACHED: any revalidation or
//   I/O fails with EAGAIN), beneath the folder's descriptor, without links;
// - the object is checked through a path descriptor before it is opened for reading, so only a
//   regular file is ever opened, and it is opened without an access-time update (no journal);
// - the data comes from the page cache only (RWF_NOWAIT: no disk read, no waiting for a lock).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/folder.hpp"

namespace qvn::cached_read {

// Files up to this size are tried here.
inline constexpr std::size_t kLimit = 64 * 1024;

// Whether the directory's file system is one whose lookups and reads of cached data never wait
// on a device (ext2/3/4, XFS, Btrfs). Memory file systems such as tmpfs are not: they refuse
// no-wait reads, so the try would only cost extra opens before the full road. Blocks like any
// statfs: call it where blocking is allowed.
bool local_fs(int dirfd) noexcept;

// The text of the regular file `requested` names below `base` (invalid UTF-8 replaced), when
// the kernel can give it without waiting; nothing otherwise (including every failure). `base`
// must lie on a file system for which local_fs holds.
std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested);

}  // namespace qvn::cached_read
