#include "sandbox_exec/sandbox_root.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/unique_fd.hpp"

namespace qvn::sandbox_exec {

namespace {

// The host's tree is reached here while the new one is built below kNewRoot; both live in a
// temporary file system mounted over /tmp of the sandbox's private mount namespace.
constexpr const char* kBase = "/tmp";
constexpr std::string_view kOldRoot = "/oldroot";
constexpr std::string_view kNewRoot = "/newroot";
// The source of every emptied file: an empty file of the base, bound read-only.
constexpr const char* kEmptyFile = "/empty";

using Result = std::optional<std::string>;

std::string failed(std::string_view what, const std::string& path) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

std::string old_path(std::string_view p) {
  std::string out(kOldRoot);
  if (p != "/") out += p;
  return out;
}

std::string new_path(std::string_view p) {
  std::string out(kNewRoot);
  if (p != "/") out += p;
  return out;
}

Result write_file(const char* path, std::string_view text) {
  const UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return failed("cannot write", path);
  return std::nullopt;
}

// Inside its own user namespace the caller keeps its user and group ids.
Result map_user(uid_t uid, gid_t gid) {
  if (auto err = write_file("/proc/self/setgroups", "deny")) return err;
  std::string map = std::to_string(uid);
  map += ' ';
  map += std::to_string(uid);
  map += " 1";
  if (auto err = write_file("/proc/self/uid_map", map)) return err;
  map = std::to_string(gid);
  map += ' ';
  map += std::to_string(gid);
  map += " 1";
  return write_file("/proc/self/gid_map", map);
}

Result set_attr(const std::string& path, std::uint64_t set, bool recursive) {
  mount_attr attr{};
  attr.attr_set = set;
  const unsigned flags = AT_SYMLINK_NOFOLLOW | (recursive ? AT_RECURSIVE : 0);
  if (::mount_setattr(AT_FDCWD, path.c_str(), flags, &attr, sizeof attr) != 0) return failed("cannot restrict", path);
  return std::nullopt;
}

// Creates every missing folder of `path` (a path below the new root).
Result make_dirs(const std::string& path) {
  for (std::size_t at = kNewRoot.size() + 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return failed("cannot create", part);
  }
  return std::nullopt;
}

// A mount point for a host entry of the given kind that the layout may not show yet (inside an
// emptied folder).
Result make_mount_point(const std::string& dest, bool dir) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return std::nullopt;
  if (dir) return make_dirs(dest);
  if (auto err = make_dirs(dest.substr(0, dest.rfind('/')))) return err;
  const UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
  if (!fd) return failed("cannot create", dest);
  return std::nullopt;
}

// Binds the host's entry (everything mounted below it included) at the same path of the new tree;
// like every bind here, without set-user-id programs and, but for devices, without device files.
Result bind(const std::string& source, const std::string& dest, bool writable, bool devices = false) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return failed("cannot bind", source);
  if (auto err = make_mount_point(dest, S_ISDIR(st.st_mode))) return err;
  if (::mount(source.c_str(), dest.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed("cannot bind", dest);
  std::uint64_t attr = MOUNT_ATTR_NOSUID;
  if (!devices) attr |= MOUNT_ATTR_NODEV;
  if (!writable) attr |= MOUNT_ATTR_RDONLY;
  return set_attr(dest, attr, true);
}

Result mount_tmpfs(const std::string& dest, unsigned mode) {
  if (auto err = make_dirs(dest)) return err;
  char options[32];
  std::snprintf(options, sizeof options, "mode=%04o", mode);
  if (::mount("tmpfs", dest.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) return failed("cannot mount", dest);
  return std::nullopt;
}

Result make_link(const std::string& target, const std::string& dest) {
  if (::symlink(target.c_str(), dest.c_str()) != 0 && errno != EEXIST) return failed("cannot create", dest);
  return std::nullopt;
}

Result apply(const MountOp& op) {
  const std::string dest = new_path(op.path);
  switch (op.kind) {
    case MountOp::kBind:
    case MountOp::kRoBind:
      return bind(old_path(op.path), dest, op.kind == MountOp::kBind);
    case MountOp::kTmpfs:
      return mount_tmpfs(dest, op.mode);
    case MountOp::kEmptyFile:
      return bind(kEmptyFile, dest, false);
    case MountOp::kSymlink:
      return make_link(op.target, dest);
    case MountOp::kRemountRo:
      return set_attr(dest, MOUNT_ATTR_RDONLY, false);
  }
  return std::nullopt;
}

// A fresh /dev: a temporary file system with the harmless devices of the host, the standard links,
// its own pseudo-terminals, and the caller's terminal (`tty`, when it writes to one) as the console.
Result make_dev(const std::string& tty) {
  const std::string dev = new_path("/dev");
  if (auto err = mount_tmpfs(dev, 0755)) return err;
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string host = old_path(std::string("/dev/") + name);
    if (auto err = bind(host, dev + "/" + name, true, true)) return err;
  }
  const std::array<std::pair<const char*, const char*>, 6> links = {{{"/proc/self/fd/0", "stdin"},
                                                                    {"/proc/self/fd/1", "stdout"},
                                                                    {"/proc/self/fd/2", "stderr"},
                                                                    {"/proc/self/fd", "fd"},
                                                                    {"/proc/kcore", "core"},
                                                                    {"pts/ptmx", "ptmx"}}};
  for (const auto& [target, name] : links) {
    if (auto err = make_link(target, dev + "/" + name)) return err;
  }
  for (const char* name : {"/shm", "/pts"}) {
    if (::mkdir((dev + name).c_str(), 0755) != 0) return failed("cannot create", dev + name);
  }
  if (::mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") !=
      0)
    return failed("cannot mount", dev + "/pts");
  if (!tty.empty()) return bind(old_path(tty), dev + "/console", true, true);
  return std::nullopt;
}

// A fresh /proc of the new PID namespace; its few parts that act on the whole machine read-only.
Result make_proc() {
  const std::string proc = new_path("/proc");
  if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV, nullptr) != 0)
    return failed("cannot mount", proc);
  for (const char* name : {"/sys", "/sysrq-trigger", "/irq", "/bus"}) {
    const std::string part = proc + name;
    if (::access(part.c_str(), W_OK) != 0 && (errno == EACCES || errno == ENOENT || errno == EROFS)) continue;
    if (::mount(part.c_str(), part.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed("cannot bind", part);
    if (auto err = set_attr(part, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, true)) return err;
  }
  return std::nullopt;
}

// A temporary file system as the root, the host's tree at kOldRoot and an empty kNewRoot.
Result enter_base() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return failed("cannot detach", "/");
  if (::mount("tmpfs", kBase, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return failed("cannot mount", kBase);
  if (::chdir(kBase) != 0) return failed("cannot enter", kBase);
  for (const char* dir : {"newroot", "oldroot"}) {
    if (::mkdir(dir, 0755) != 0) return failed("cannot create", dir);
  }
  // The new root must be a mount point of its own to become the root later.
  if (::mount("newroot", "newroot", nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed("cannot bind", "newroot");
  const UniqueFd empty(::open("empty", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0000));
  if (!empty) return failed("cannot create", "empty");
  if (::syscall(SYS_pivot_root, kBase, "oldroot") != 0) return failed("cannot change the root to", kBase);
  if (::chdir("/") != 0) return failed("cannot enter", "/");
  return std::nullopt;
}

// The new tree becomes the root; the host's tree and the base are gone from the namespace.
Result leave_base() {
  const std::string old_root(kOldRoot);
  if (::mount(nullptr, old_root.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("cannot detach", old_root);
  if (::umount2(old_root.c_str(), MNT_DETACH) != 0) return failed("cannot unmount", old_root);
  const std::string new_root(kNewRoot);
  if (::chdir(new_root.c_str()) != 0) return failed("cannot enter", new_root);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return failed("cannot change the root to", new_root);
  if (::umount2(".", MNT_DETACH) != 0) return failed("cannot unmount", "the old root");
  if (::chdir("/") != 0) return failed("cannot enter", "/");
  return std::nullopt;
}

Result loopback_up() {
  const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return failed("cannot open a socket for", "lo");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return failed("cannot read the flags of", "lo");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0) return failed("cannot bring up", "lo");
  return std::nullopt;
}

// No capability survives, none can come back through a program, and no program gains privileges.
Result drop_capabilities() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;
      return failed("cannot drop", "capabilities");
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("cannot drop", "ambient capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return failed("cannot drop", "capabilities");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("cannot set", "no_new_privs");
  return std::nullopt;
}

// The caller's folder when the sandbox shows it, else the home folder; PWD says which.
void enter_cwd(const RootSetup& setup) {
  for (const std::string* dir : {&setup.cwd, &setup.home}) {
    if (!dir->empty() && ::chdir(dir->c_str()) == 0) {
      ::setenv("PWD", dir->c_str(), 1);
      return;
    }
  }
}

}  // namespace

unsigned long clone_flags(const RootSetup& setup) {
  unsigned long flags = CLONE_NEWNS | CLONE_NEWPID;
  if (setup.own_user) flags |= CLONE_NEWUSER;
  if (setup.own_network) flags |= CLONE_NEWNET;
  return flags;
}

std::optional<std::string> enter_sandbox_root(const RootSetup& setup) {
  if (setup.own_user) {
    if (auto err = map_user(setup.uid, setup.gid)) return err;
  }
  // Named while the host's /proc and /dev are still where the name leads.
  const char* tty = ::isatty(STDOUT_FILENO) != 0 ? ::ttyname(STDOUT_FILENO) : nullptr;
  const std::string console = tty != nullptr && tty[0] == '/' ? tty : "";
  if (auto err = enter_base()) return err;
  if (auto err = bind(std::string(kOldRoot), std::string(kNewRoot), setup.plan->root_writable)) return err;
  if (auto err = make_dev(console)) return err;
  if (auto err = make_proc()) return err;
  for (const MountOp& op : setup.plan->ops) {
    if (auto err = apply(op)) return err;
  }
  if (auto err = leave_base()) return err;
  if (setup.own_network) {
    if (auto err = loopback_up()) return err;
  }
  if (auto err = drop_capabilities()) return err;
  enter_cwd(setup);
  return std::nullopt;
}

}  // namespace qvn::sandbox_exec
