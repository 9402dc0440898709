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

#include "base/unique_fd.hpp"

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

std::optional<std::string> compile_syscall_filter(const SyscallFilter& filter, std::string& error) {
  FilterCtx ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) {
    error = "seccomp_init failed";
    return std::nullopt;
  }
  // The 32-bit entry points reach the same calls; their rules are added with the native ones.
  if (const int rc = seccomp_arch_add(ctx.get(), SCMP_ARCH_X86); rc != 0 && rc != -EEXIST) {
    error = failed("seccomp_arch_add", rc);
    return std::nullopt;
  }
  if (auto err = build(ctx.get(), filter)) {
    error = *err;
    return std::nullopt;
  }
  UniqueFd fd(::memfd_create("qvn-seccomp", MFD_CLOEXEC));
  if (!fd) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (const int rc = seccomp_export_bpf(ctx.get(), fd.get()); rc != 0) {
    error = failed("seccomp_export_bpf", rc);
    return std::nullopt;
  }
  std::string program;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("cannot read the filter: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return program;
    program.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace qvn::sandbox_exec
