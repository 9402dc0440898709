#pragma once
// Reads of small files that the kernel answers from its caches alone.
//
// The file tools run on the blocking pool because a file-system call can hang. A read whose
// every step is served from memory cannot: this module tries exactly that and gives up, without
// waiting, the moment any step would need the file system to do more. Its caller then takes the
// ordinary gated road, which also words every failure; this module never answers one.
//
// What makes each step unable to wait:
// - the folder's file system keeps its names and inodes in memory (a local disk or memory file
//   system, checked once where blocking is allowed), and the lookup never leaves that file
//   system (no mount crossing);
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
// on a device or a peer (ext2/3/4, XFS, Btrfs, tmpfs). Blocks like any statfs: call it where
// blocking is allowed.
bool local_fs(int dirfd) noexcept;

// The text of the regular file `requested` names below `base` (invalid UTF-8 replaced), when
// the kernel can give it without waiting; nothing otherwise (including every failure). `base`
// must lie on a file system for which local_fs holds.
std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested);

}  // namespace qvn::cached_read
