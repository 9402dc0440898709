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
// reads. Only `find` may run where the request runs: a read can be held too (a listener for
// access-permission events), so the reads are done by the pool or the kernel's workers
// (core/fs/read_ring).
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

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

struct Found;

// Read descriptors of small files that `read` opened, by the file they were opened on and the
// name it was reached by, so a later read of an unchanged file needs no open. A host's folders
// share one table, which bounds the descriptors the process keeps however many folders it
// serves; a descriptor is only ever used for a file that the reading folder's own lookup reached.
//
// A descriptor never holds space that the files' users think is gone: an entry whose name now
// reaches another file (a save by rename) is closed when that name is next read, and a sweep
// every `sweep_every` while anything is kept closes those whose file has no links left, has grown
// past kLimit, or is no longer what their name reaches. The bound counts descriptors and the
// bytes their files held when last looked at, the least recently used going first, but never one
// of a folder that keeps no more than `floor`, so other folders' reads cannot take all of a
// folder's. Each folder keeps through a `Share`: what a folder kept is closed when its share goes,
// so a folder that is removed leaves no file of its drive open. Thread-safe.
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

    // The descriptor kept for exactly the file `found` (reached below `base`); what its name
    // kept for another file goes.
    std::shared_ptr<const UniqueFd> find(const Found& found) const;
    // Keeps `fd`, opened on `found` below `base`.
    void keep(const Found& found, UniqueFd fd, const Folder& base) const;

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

  struct Options {
    std::size_t limit = default_limit();
    std::size_t byte_limit = 2 * 1024 * 1024;
    std::size_t floor = 4;
    std::chrono::milliseconds sweep_every{2000};
  };

  OpenFiles() : OpenFiles(Options{}) {}
  explicit OpenFiles(Options options);
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // The descriptor kept for exactly this identity, shared so that a concurrent eviction cannot
  // close it (and let its number be reused) while the caller reads. What `owner` kept under
  // `rel` for another file, or for this file as it was before a change, goes.
  std::shared_ptr<const UniqueFd> find(const Identity& identity, std::uint64_t owner, std::string_view rel);
  // Keeps `fd` for `identity` (a file of `bytes` bytes) on behalf of `owner`, who reached it as
  // `rel` below `base`, replacing what was kept for the same file or under the same name.
  void keep(const Identity& identity, UniqueFd fd, std::uint64_t owner, const Folder& base, std::string rel,
            std::size_t bytes);
  // Closes what `owner` kept (unless a reader still holds it).
  void drop(std::uint64_t owner);
  // Closes every entry whose file has no links left, has grown past kLimit, or is no longer what
  // its name reaches. The table's own sweep calls it.
  void sweep();
  std::size_t size() const;
  std::size_t bytes() const;
  std::size_t limit() const noexcept { return options_.limit; }

 private:
  struct Entry {
    Identity identity;
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t owner;
    Folder base;
    std::string rel;
    std::size_t bytes;
    bool stale = false;  // found so by the sweep running now
  };
  // Under the lock: takes out entries until both bounds hold, and returns them.
  std::vector<Entry> evict_over_bounds();
  std::size_t bytes_locked() const;
  void sweep_loop();

  const Options options_;
  std::uint64_t next_owner_ = 0;  // under mutex_
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // most recently used last
  std::condition_variable wake_;  // something was kept, or the table goes
  bool ending_ = false;
  std::thread sweeper_;  // started with the first entry
};

// A small regular file found below a folder from the name cache alone (see find).
struct Found {
  std::shared_ptr<const UniqueFd> node;  // a path descriptor
  std::string rel;                       // its name relative to the folder
  struct stat st {};
  OpenFiles::Identity identity() const;
};

// The regular file up to kLimit bytes that `requested` names below `base`, as a path descriptor
// looked up in the kernel's name cache alone, beneath the folder's descriptor, without links or
// mount crossings, with its attributes; nothing when it is anything else or not cached. No
// permission hook sees a path descriptor, and on a file system for which local_fs holds its
// attributes are in memory: it may run where the request runs.
std::optional<Found> find(const Folder& base, std::optional<std::string_view> requested);

// The text of what a read of at most its size + 1 bytes from the start of the file `found`
// gave (invalid UTF-8 replaced); nothing when the file grew meanwhile.
std::optional<std::string> text_read(std::string bytes, const Found& found);

// The text of the regular file `requested` names below `base` (invalid UTF-8 replaced), when
// the kernel can give it without waiting; nothing otherwise (including every failure). `base`
// must lie on a file system for which local_fs holds. Opens the file: call it on the pool. The
// descriptor it opened is kept through `kept`, when given.
std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested,
                                const OpenFiles::Share* kept = nullptr);

// The same, answered only from a descriptor `kept` holds for the very file the path names now,
// unchanged since it was opened; nothing is opened for reading. The read itself can still be
// held by another party (a fanotify listener for access-permission events), so this too runs
// on the pool.
std::optional<std::string> read_open(const Folder& base, std::optional<std::string_view> requested,
                                     const OpenFiles::Share& kept);

}  // namespace qvn::cached_read
