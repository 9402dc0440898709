#include "sandbox_exec/landlock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

namespace {

using u64 = __u64;

// The system headers may predate the network rights (ABI 4) and scoping (ABI 6); the kernel's
// interface is stable, so the newer layout and bits are spelled out here.
struct RulesetAttr {
  u64 handled_access_fs = 0;
  u64 handled_access_net = 0;
  u64 scoped = 0;
};
constexpr u64 kFsTruncate = 1ULL << 14;
constexpr u64 kNetBindTcp = 1ULL << 0;
constexpr u64 kNetConnectTcp = 1ULL << 1;
constexpr u64 kScopeAbstractUnixSocket = 1ULL << 0;
constexpr u64 kScopeSignal = 1ULL << 1;

u64 write_rights(int abi) {
  u64 rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
               LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// Writing what a file holds, without making, removing or renaming any entry; the write rights
// that make sense on a single file (Landlock refuses folder rights there).
u64 file_rights(int abi) {
  u64 rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// The attribute size the kernel of this ABI knows; newer members must not be passed to it.
std::size_t attr_size(int abi) {
  if (abi < 4) return offsetof(RulesetAttr, handled_access_net);
  if (abi < 6) return offsetof(RulesetAttr, scoped);
  return sizeof(RulesetAttr);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Grants `dir_rights` below the entry open as `fd` when it is a folder, else the `file_rights`
// among them that apply to a single file (Landlock refuses folder rights there). `type` is the
// entry's type as a folder listing gives it (DT_*); DT_UNKNOWN asks the file system.
std::optional<std::string> allow(int ruleset, int fd, unsigned char type, u64 dir_rights, u64 file_rights,
                                 const std::string& path) {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_text("cannot stat " + path);
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  }
  if (type == DT_LNK) return std::nullopt;  // rules apply where a link leads
  landlock_path_beneath_attr rule{};
  rule.allowed_access = type == DT_DIR ? dir_rights : file_rights;
  rule.parent_fd = fd;
  if (rule.allowed_access == 0) return std::nullopt;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return errno_text("landlock_add_rule(" + path + ")");
  return std::nullopt;
}

std::optional<std::string> allow_below(int ruleset, const std::string& path, u64 dir_rights, u64 file_rights) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return errno_text("cannot open " + path);
  }
  return allow(ruleset, fd.get(), DT_UNKNOWN, dir_rights, file_rights, path);
}

bool listed(const std::vector<std::string>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Grants reading the files below every entry of the folder `dir` that exists now, except the
// folders walked in turn and the skipped entries. A folder that is not there, is a link (whose
// target is reached where it lies) or cannot be listed grants nothing.
std::optional<std::string> grant_reads_in(int ruleset, const std::string& dir, const LandlockLayer& layer) {
  const int opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) return std::nullopt;
    return errno_text("cannot open " + dir);
  }
  const auto close_dir = [](DIR* d) { ::closedir(d); };
  const std::unique_ptr<DIR, decltype(close_dir)> listing(::fdopendir(opened), close_dir);
  if (!listing) {
    ::close(opened);
    return errno_text("cannot list " + dir);
  }
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return errno_text("cannot list " + dir);
      return std::nullopt;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type == DT_LNK) continue;
    const std::string path = prefix + std::string(name);
    if (listed(layer.read_walk, path) || listed(layer.read_skip, path)) continue;
    const UniqueFd entry(::openat(::dirfd(listing.get()), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return errno_text("cannot open " + path);
    }
    // The listing's type is the entry's own: it was opened without following a link.
    if (auto err = allow(ruleset, entry.get(), e->d_type, LANDLOCK_ACCESS_FS_READ_FILE, LANDLOCK_ACCESS_FS_READ_FILE, path))
      return err;
  }
}

}  // namespace

std::optional<int> landlock_abi() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (v > 0 && v < 1000) return static_cast<int>(v);
  if (v < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) return 0;
  if (v >= 0) errno = EPROTO;
  return std::nullopt;
}

std::optional<std::string> apply_landlock(const LandlockLayer& layer, int abi) {
  RulesetAttr attr;
  const bool writes = layer.restrict_writes && landlock_restricts_writes(abi);
  const bool reads = layer.restrict_reads && landlock_restricts_reads(abi);
  if (writes) attr.handled_access_fs |= write_rights(abi);
  if (reads) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_READ_FILE;
  if (layer.deny_tcp && landlock_denies_tcp(abi)) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (layer.scope && landlock_scopes(abi)) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  if (attr.handled_access_fs == 0 && attr.handled_access_net == 0 && attr.scoped == 0) return std::nullopt;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size(abi), 0)));
  if (!ruleset) return errno_text("landlock_create_ruleset");
  if (writes) {
    for (const auto& path : layer.writable) {
      if (auto err = allow_below(ruleset.get(), path, write_rights(abi), file_rights(abi))) return err;
    }
    for (const auto& path : layer.sealed) {
      if (auto err = allow_below(ruleset.get(), path, file_rights(abi), file_rights(abi))) return err;
    }
  }
  if (reads) {
    for (const auto& dir : layer.read_walk) {
      if (auto err = grant_reads_in(ruleset.get(), dir, layer)) return err;
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno_text("prctl(PR_SET_NO_NEW_PRIVS)");
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return errno_text("landlock_restrict_self");
  return std::nullopt;
}

}  // namespace qvn::sandbox_exec
