#include "core/fs/cached_read.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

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

// Everything up to `size` + 1 bytes from the page cache, or nothing as soon as a part is not
// there (or the file grew past the limit).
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
    if (used == out.size()) out.resize(std::min(out.size() * 2, kLimit + 1));
  }
  out.resize(used);
  return out;
}

}  // namespace

bool local_fs(int dirfd) noexcept {
  struct statfs st {};
  if (::fstatfs(dirfd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == EXT4_SUPER_MAGIC || type == kXfsMagic || type == BTRFS_SUPER_MAGIC;
}

std::optional<std::string> read(const Folder& base, std::optional<std::string_view> requested) {
  auto resolved = scope::lexical_resolve(base.path(), requested);
  if (!resolved || fs_io::has_nul(*resolved)) return std::nullopt;
  const std::string rel = base.rel(*resolved);
  if (rel == ".") return std::nullopt;
  // Beneath the folder's descriptor and without links, so the folder's scope holds by itself.
  const UniqueFd node = open_cached(base.fd(), rel);
  if (!node) return std::nullopt;
  struct stat st {};
  if (::fstat(node.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kLimit)
    return std::nullopt;
  // O_NOATIME is refused for files of other owners: those take the gated road.
  auto fd = fs_io::reopen(node.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME);
  if (!fd) return std::nullopt;
  auto bytes = read_cached_pages(fd->get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  return utf::sanitize_utf8(*bytes);
}

}  // namespace qvn::cached_read
