#include "sandbox_exec/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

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

// Rights that make sense on a single file (Landlock refuses folder rights there).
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

std::optional<std::string> allow_writes_below(int ruleset, const std::string& path, int abi) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return errno_text("cannot open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_text("cannot stat " + path);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = S_ISDIR(st.st_mode) ? write_rights(abi) : file_rights(abi);
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return errno_text("landlock_add_rule(" + path + ")");
  return std::nullopt;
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
  if (layer.restrict_writes && landlock_restricts_writes(abi)) attr.handled_access_fs = write_rights(abi);
  if (layer.deny_tcp && landlock_denies_tcp(abi)) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (layer.scope && landlock_scopes(abi)) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  if (attr.handled_access_fs == 0 && attr.handled_access_net == 0 && attr.scoped == 0) return std::nullopt;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size(abi), 0)));
  if (!ruleset) return errno_text("landlock_create_ruleset");
  if (attr.handled_access_fs != 0) {
    for (const auto& path : layer.writable) {
      if (auto err = allow_writes_below(ruleset.get(), path, abi)) return err;
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno_text("prctl(PR_SET_NO_NEW_PRIVS)");
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return errno_text("landlock_restrict_self");
  return std::nullopt;
}

}  // namespace qvn::sandbox_exec
