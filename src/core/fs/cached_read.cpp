#include "core/fs/cached_read.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "base/utf.hpp"
#include "core/fs/scope.hpp"

namespace qvn::cached_read {

namespace {

constexpr unsigned long kXfsMagic = 0x58465342;

// The object at `rel` below `dirfd` as a path descriptor, looked up in the name cache only.
UniqueFd open_cached(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

// The file's bytes from the page cache, to its end or to `size` (its size when it was looked at)
// when a read stops there, or nothing as soon as a part is not there (or the file grew past the
// limit).
std::optional<std::string> read_cached_pages(int fd, std::size_t size) {
  std::string out(size + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    iovec part{out.data() + used, out.size() - used};
    const ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(used), RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // EAGAIN: not all in memory; anything else: the gated road words it
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > kLimit) return std::nullopt;
    // Stopping short at the size the file was seen with is its end: reading it needs no second
    // call that comes back empty (node's readFileSync stops there too).
    if (size > 0 && used == size) break;
    if (used == out.size()) out.resize(std::min(out.size() * 2, kLimit + 1));
  }
  out.resize(used);
  return out;
}

// The entries `picked` chooses, moved out of `entries` (whose order stays).
template <class Entries, class Pick>
Entries take_if(Entries& entries, Pick picked) {
  const auto out = std::stable_partition(entries.begin(), entries.end(), [&](const auto& e) { return !picked(e); });
  Entries taken(std::make_move_iterator(out), std::make_move_iterator(entries.end()));
  entries.erase(out, entries.end());
  return taken;
}

bool same_file(const OpenFiles::Identity& a, const OpenFiles::Identity& b) { return a.dev == b.dev && a.ino == b.ino; }

OpenFiles::Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_ctim};
}

// The regular file `requested` names below `base`, as a path descriptor found in the name cache
// alone, with its attributes; nothing when it is anything else or over the limit. No permission
// hook sees a path descriptor, and on these file systems its attributes are in memory.
struct Found {
  UniqueFd node;
  struct stat st {};
};
std::optional<Found> find_small_file(const Folder& base, std::optional<std::string_view> requested) {
  auto resolved = scope::lexical_resolve(base.path(), requested);
  if (!resolved || fs_io::has_nul(*resolved)) return std::nullopt;
  const std::string rel = base.rel(*resolved);
  if (rel == ".") return std::nullopt;
  // Beneath the folder's descriptor and without links, so the folder's scope holds by itself.
  Found found{open_cached(base.fd(), rel)};
  if (!found.node) return std::nullopt;
  const struct stat& st = found.st;
  if (::fstat(found.node.get(), &found.st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kLimit)
    return std::nullopt;
  return found;
}

std::optional<std::string> text_of(int fd, const struct stat& st) {
  auto bytes = read_cached_pages(fd, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  return utf::sanitize_utf8(*bytes);
}

}  // namespace

bool OpenFiles::Identity::operator==(const Identity& other) const noexcept {
  return dev == other.dev && ino == other.ino && mode == other.mode && uid == other.uid && gid == other.gid &&
         ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

std::size_t OpenFiles::default_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 16), 16, 64);
}

std::shared_ptr<const UniqueFd> OpenFiles::find(const Identity& identity) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return same_file(e.identity, identity); });
  if (it == entries_.end() || !(it->identity == identity)) return nullptr;
  std::rotate(it, it + 1, entries_.end());  // most recently used last
  return entries_.back().fd;
}

OpenFiles::Share::Share(std::shared_ptr<OpenFiles> table) : table_(std::move(table)) {
  const std::lock_guard lock(table_->mutex_);
  owner_ = table_->next_owner_++;
}

OpenFiles::Share::~Share() { table_->drop(owner_); }

void OpenFiles::drop(std::uint64_t owner) {
  std::vector<Entry> out;  // closed once the lock is let go
  const std::lock_guard lock(mutex_);
  out = take_if(entries_, [&](const Entry& e) { return e.owner == owner; });
}

void OpenFiles::keep(const Identity& identity, UniqueFd fd, std::uint64_t owner) {
  std::vector<Entry> out;  // closed once the lock is let go
  const std::lock_guard lock(mutex_);
  out = take_if(entries_, [&](const Entry& e) { return same_file(e.identity, identity); });
  if (entries_.size() >= limit_) {
    out.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
  entries_.push_back({identity, std::make_shared<const UniqueFd>(std::move(fd)), owner});
}

std::size_t OpenFiles::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool local_fs(int dirfd) noexcept {
  struct statfs st {};
  if (::fstatfs(dirfd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == EXT4_SUPER_MAGIC || type == kXfsMagic || type == BTRFS_SUPER_MAGIC;
}

std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested,
                                const OpenFiles::Share* kept) {
  const auto found = find_small_file(base, requested);
  if (!found) return std::nullopt;
  // Reopened through the path descriptor, so the file opened is the one just checked. O_NOATIME
  // is refused for files of other owners: those take the gated road.
  auto fd = fs_io::reopen(found->node.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME);
  if (!fd) return std::nullopt;
  auto text = text_of(fd->get(), found->st);
  if (kept) kept->table().keep(identity_of(found->st), std::move(*fd), kept->owner());
  return text;
}

std::optional<std::string> read_open(const Folder& base, std::optional<std::string_view> requested,
                                     OpenFiles& kept) {
  const auto found = find_small_file(base, requested);
  if (!found) return std::nullopt;
  const auto fd = kept.find(identity_of(found->st));
  if (!fd) return std::nullopt;
  return text_of(fd->get(), found->st);
}

}  // namespace qvn::cached_read
