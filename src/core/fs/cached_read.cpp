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

#include "base/fault.hpp"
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
  if (std::none_of(entries.begin(), entries.end(), picked)) return {};  // the usual case: no buffer to make
  const auto out = std::stable_partition(entries.begin(), entries.end(), [&](const auto& e) { return !picked(e); });
  Entries taken(std::make_move_iterator(out), std::make_move_iterator(entries.end()));
  entries.erase(out, entries.end());
  return taken;
}

bool same_file(const OpenFiles::Identity& a, const OpenFiles::Identity& b) { return a.dev == b.dev && a.ino == b.ino; }

OpenFiles::Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_ctim};
}

}  // namespace

std::optional<Found> find(const Folder& base, std::optional<std::string_view> requested) {
  auto resolved = scope::lexical_resolve(base.path(), requested);
  if (!resolved || fs_io::has_nul(*resolved)) return std::nullopt;
  const std::string rel = base.rel(*resolved);
  if (rel == ".") return std::nullopt;
  // Beneath the folder's descriptor and without links, so the folder's scope holds by itself.
  auto node = open_cached(base.fd(), rel);
  if (!node) return std::nullopt;
  Found found{std::make_shared<const UniqueFd>(std::move(node)), rel};
  const struct stat& st = found.st;
  if (::fstat(found.node->get(), &found.st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kLimit)
    return std::nullopt;
  return found;
}

OpenFiles::Identity Found::identity() const { return identity_of(st); }

std::optional<std::string> text_read(std::string bytes, const Found& found) {
  if (bytes.size() > static_cast<std::size_t>(found.st.st_size)) return std::nullopt;  // grown meanwhile
  return utf::sanitize_utf8(bytes);
}

namespace {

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

OpenFiles::OpenFiles(Options options) : options_(options) {}

OpenFiles::~OpenFiles() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::shared_ptr<const UniqueFd> OpenFiles::find(const Identity& identity, std::uint64_t owner, std::string_view rel) {
  std::vector<Entry> out;  // closed once the lock is let go
  const std::lock_guard lock(mutex_);
  // What this name kept for another file (saved by a rename, deleted and made anew), or for this
  // file before it changed, can never be answered again.
  out = take_if(entries_, [&](const Entry& e) {
    return (e.owner == owner && e.rel == rel && !same_file(e.identity, identity)) ||
           (same_file(e.identity, identity) && !(e.identity == identity));
  });
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.identity == identity; });
  if (it == entries_.end()) return nullptr;
  std::rotate(it, it + 1, entries_.end());  // most recently used last
  return entries_.back().fd;
}

OpenFiles::Share::Share(std::shared_ptr<OpenFiles> table) : table_(std::move(table)) {
  const std::lock_guard lock(table_->mutex_);
  owner_ = table_->next_owner_++;
}

OpenFiles::Share::~Share() { table_->drop(owner_); }

std::shared_ptr<const UniqueFd> OpenFiles::Share::find(const Found& found) const {
  return table_->find(found.identity(), owner_, found.rel);
}

void OpenFiles::Share::keep(const Found& found, UniqueFd fd, const Folder& base) const {
  table_->keep(found.identity(), std::move(fd), owner_, base, found.rel, static_cast<std::size_t>(found.st.st_size));
}

void OpenFiles::drop(std::uint64_t owner) {
  std::vector<Entry> out;  // closed once the lock is let go
  const std::lock_guard lock(mutex_);
  out = take_if(entries_, [&](const Entry& e) { return e.owner == owner; });
}

std::size_t OpenFiles::bytes_locked() const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.bytes;
  return n;
}

std::vector<OpenFiles::Entry> OpenFiles::evict_over_bounds() {
  std::vector<Entry> out;
  std::size_t bytes = bytes_locked();
  while (!entries_.empty() && (entries_.size() > options_.limit || bytes > options_.byte_limit)) {
    // The least recently used of a folder that keeps more than its floor; when every folder is
    // at its floor, the least recently used of all.
    auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      const auto owned = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& o) { return o.owner == e.owner; });
      return static_cast<std::size_t>(owned) > options_.floor;
    });
    if (victim == entries_.end()) victim = entries_.begin();
    bytes -= victim->bytes;
    out.push_back(std::move(*victim));
    entries_.erase(victim);
  }
  return out;
}

void OpenFiles::keep(const Identity& identity, UniqueFd fd, std::uint64_t owner, const Folder& base, std::string rel,
                     std::size_t bytes) {
  std::vector<Entry> out;  // closed once the lock is let go
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    if (ending_) return;
    out = take_if(entries_, [&](const Entry& e) {
      return same_file(e.identity, identity) || (e.owner == owner && e.rel == rel);
    });
    first = entries_.empty();
    entries_.push_back({identity, std::make_shared<const UniqueFd>(std::move(fd)), owner, base, std::move(rel), bytes});
    auto evicted = evict_over_bounds();
    std::move(evicted.begin(), evicted.end(), std::back_inserter(out));
    if (!sweeper_.joinable()) sweeper_ = fault::spawn_thread([this] { sweep_loop(); });
  }
  if (first) wake_.notify_all();
}

void OpenFiles::sweep() {
  std::vector<Entry> out;  // closed once the lock is let go
  const std::lock_guard lock(mutex_);
  // Attributes of open files and a name-cache lookup: nothing here waits on another party.
  for (Entry& e : entries_) {
    struct stat now {};
    e.stale = ::fstat(e.fd->get(), &now) != 0 || now.st_nlink == 0 || now.st_size < 0 ||
              static_cast<std::uint64_t>(now.st_size) > kLimit;
    if (e.stale) continue;
    e.bytes = static_cast<std::size_t>(now.st_size);
    const UniqueFd named = open_cached(e.base.fd(), e.rel);
    struct stat there {};
    e.stale = !named || ::fstat(named.get(), &there) != 0 || there.st_dev != now.st_dev || there.st_ino != now.st_ino;
  }
  out = take_if(entries_, [](const Entry& e) { return e.stale; });
}

void OpenFiles::sweep_loop() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    // Asleep while nothing is kept; otherwise once per period.
    if (entries_.empty()) {
      wake_.wait(lock, [&] { return ending_ || !entries_.empty(); });
      continue;
    }
    if (wake_.wait_for(lock, options_.sweep_every, [&] { return ending_; })) break;
    lock.unlock();
    sweep();
    lock.lock();
  }
}

std::size_t OpenFiles::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t OpenFiles::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_locked();
}

bool local_fs(int dirfd) noexcept {
  struct statfs st {};
  if (::fstatfs(dirfd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == EXT4_SUPER_MAGIC || type == kXfsMagic || type == BTRFS_SUPER_MAGIC;
}

std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested,
                                const OpenFiles::Share* kept) {
  const auto found = find(base, requested);
  if (!found) return std::nullopt;
  // Reopened through the path descriptor, so the file opened is the one just checked. O_NOATIME
  // is refused for files of other owners: those take the gated road.
  auto fd = fs_io::reopen(found->node->get(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME);
  if (!fd) return std::nullopt;
  auto text = text_of(fd->get(), found->st);
  if (kept) kept->keep(*found, std::move(*fd), base);
  return text;
}

std::optional<std::string> read_open(const Folder& base, std::optional<std::string_view> requested,
                                     const OpenFiles::Share& kept) {
  const auto found = find(base, requested);
  if (!found) return std::nullopt;
  const auto fd = kept.find(*found);
  if (!fd) return std::nullopt;
  return text_of(fd->get(), found->st);
}

}  // namespace qvn::cached_read
