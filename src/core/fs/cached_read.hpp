#pragma once
// Reads of small files that the kernel answers from its caches alone: a quick first try of the
// read tool.
//
// It gives up, without a disk read, the moment any step would need the file system to do more;
// its caller then takes the full road, which also words every failure; this module never answers
// one. Opening a file for reading runs the system's permission hooks (an on-access scanner's
// fanotify listener, a FUSE server), which can hold the open for as long as they like, and no
// flag skips them: `read` opens, so it runs on the blocking pool like every file-system step.
// It keeps what it opened in an `OpenFiles` table, and `read_open` answers later reads of the
// same file from that descriptor without opening anything: a lookup in the name cache that
// yields only a path descriptor (which no permission hook sees), its attributes, and page-cache
// reads. That one may run where the request runs.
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

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "core/fs/folder.hpp"

namespace qvn::cached_read {

// Files up to this size are tried here.
inline constexpr std::size_t kLimit = 64 * 1024;

// Whether the directory's file system is one whose lookups and reads of cached data never wait
// on a device (ext2/3/4, XFS, Btrfs). Memory file systems such as tmpfs are not: they refuse
// no-wait reads, so the try would only cost extra opens before the full road. Blocks like any
// statfs: call it where blocking is allowed.
bool local_fs(int dirfd) noexcept;

// Read descriptors of small files that `read` opened, by the file they were opened on, so a
// later read of an unchanged file needs no open. A host's folders share one table, which bounds
// the descriptors the process keeps however many folders it serves; a descriptor is only ever
// used for a file that the reading folder's own lookup reached. At most `limit`, the least
// recently used going first; the files are small, so one deleted meanwhile holds little space
// until it goes. Each folder keeps through a `Share`: what a folder kept is closed when its share
// goes, so a folder that is removed leaves no file of its drive open. Thread-safe.
class OpenFiles {
 public:
  class Share {
   public:
    explicit Share(std::shared_ptr<OpenFiles> table);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    OpenFiles& table() const noexcept { return *table_; }
    std::uint64_t owner() const noexcept { return owner_; }

   private:
    std::shared_ptr<OpenFiles> table_;
    std::uint64_t owner_;
  };

  // A sixteenth of the process's descriptor limit, between 16 and 64.
  static std::size_t default_limit() noexcept;

  // What a descriptor was opened on: the file, and the attributes that decide who may read it
  // (a change of owner, mode or ACL moves ctime, as does a change of the content).
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec ctime{};
    bool operator==(const Identity& other) const noexcept;
  };

  explicit OpenFiles(std::size_t limit = default_limit()) : limit_(limit) {}
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // The descriptor kept for exactly this identity, shared so that a concurrent eviction cannot
  // close it (and let its number be reused) while the caller reads.
  std::shared_ptr<const UniqueFd> find(const Identity& identity);
  // Keeps `fd` for `identity` on behalf of `owner`, replacing what was kept for the same file.
  void keep(const Identity& identity, UniqueFd fd, std::uint64_t owner);
  // Closes what `owner` kept (unless a reader still holds it).
  void drop(std::uint64_t owner);
  std::size_t size() const;
  std::size_t limit() const noexcept { return limit_; }

 private:
  struct Entry {
    Identity identity;
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t owner;
  };
  std::size_t limit_;
  std::uint64_t next_owner_ = 0;  // under mutex_
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // most recently used last
};

// The text of the regular file `requested` names below `base` (invalid UTF-8 replaced), when
// the kernel can give it without waiting; nothing otherwise (including every failure). `base`
// must lie on a file system for which local_fs holds. Opens the file: call it on the pool. The
// descriptor it opened is kept through `kept`, when given.
std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested,
                                const OpenFiles::Share* kept = nullptr);

// The same, answered only from a descriptor `kept` holds for the very file the path names now,
// unchanged since it was opened; nothing is opened for reading. Never waits on another party
// on such a file system, so it may run on the thread that serves the connection. (A fanotify
// listener for access-permission events, rarer than open-permission ones, still sees the read
// itself on kernels before 6.14, and on later ones when it already watched as the descriptor
// was opened: that is the one wait left here.)
std::optional<std::string> read_open(const Folder& base, std::optional<std::string_view> requested,
                                     OpenFiles& kept);

}  // namespace qvn::cached_read
