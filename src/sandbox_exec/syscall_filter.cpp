#include "sandbox_exec/syscall_filter.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qvn::sandbox_exec {

namespace {

struct ReleaseFilter {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};
using FilterCtx = std::unique_ptr<void, ReleaseFilter>;

// The bits of a socket type that name the type; the kernel reads the rest as flags.
constexpr unsigned kSocketTypeMask = 0xF;

std::string failed(const char* what, int rc) { return std::string(what) + ": " + std::strerror(-rc); }

std::optional<std::string> build(scmp_filter_ctx ctx, const SyscallFilter& filter) {
  // The kernel keyring: the caller's session keyring is shared with every process of its session.
  for (const int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    if (const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0); rc != 0)
      return failed("seccomp_rule_add(keyring)", rc);
  }
  // The kernel reads requests, families and types as 32 bits, so only those are compared: a value
  // with bits set above them is the same to the kernel.
  for (const unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                    SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request));
    if (rc != 0) return failed("seccomp_rule_add(ioctl)", rc);
  }
  if (filter.deny_unix_sockets) {
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, AF_UNIX));
    if (rc != 0) return failed("seccomp_rule_add(socket)", rc);
    // Connected stream pairs stay (runtimes talk to their children through them); every other
    // type is refused: a datagram pair (SOCK_DGRAM, and SOCK_RAW, which the kernel makes a
    // datagram pair too) can send to any socket path, and no runtime needs the others. The kernel
    // takes the type from the low four bits, the rest being flags.
    for (unsigned type = 0; type <= kSocketTypeMask; ++type) {
      if (type == SOCK_STREAM) continue;
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 2,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, AF_UNIX),
                            SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type));
      if (rc != 0) return failed("seccomp_rule_add(socketpair)", rc);
    }
    // io_uring creates and connects sockets without the system calls above.
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
    if (rc != 0) return failed("seccomp_rule_add(io_uring_setup)", rc);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> export_syscall_filter(const SyscallFilter& filter, UniqueFd& out) {
  FilterCtx ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::string("seccomp_init failed");
  // The 32-bit entry points reach the same calls; their rules are added with the native ones.
  if (const int rc = seccomp_arch_add(ctx.get(), SCMP_ARCH_X86); rc != 0 && rc != -EEXIST)
    return failed("seccomp_arch_add", rc);
  if (auto err = build(ctx.get(), filter)) return err;
  UniqueFd fd(::memfd_create("qvn-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::string("memfd_create: ") + std::strerror(errno);
  if (const int rc = seccomp_export_bpf(ctx.get(), fd.get()); rc != 0) return failed("seccomp_export_bpf", rc);
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::string("cannot seal the filter: ") + std::strerror(errno);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::string("cannot rewind the filter: ") + std::strerror(errno);
  out = std::move(fd);
  return std::nullopt;
}

}  // namespace qvn::sandbox_exec
