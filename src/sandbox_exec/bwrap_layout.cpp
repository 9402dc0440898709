#include "sandbox_exec/bwrap_layout.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <unistd.h>

namespace qvn::sandbox_exec {

namespace {

constexpr const char* kMachineProc[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777U);
  return text;
}

std::string failed(const std::string& path, std::string_view what) {
  std::string text = path;
  text += ": ";
  text += what;
  return text;
}

bool read_only(int fd) {
  struct statvfs st {};
  return ::fstatvfs(fd, &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

// The entry at `path`, reached without following a link at any step: every planned path is a
// real path, so a link found on the way means a mount made through it may have landed elsewhere.
UniqueFd open_exact(const std::string& path, std::string& error) {
  UniqueFd fd(open_without_links(path));
  if (!fd) error = failed(path, std::strerror(errno));
  return fd;
}

// Whether the entry open as `fd` is the root of a mount, with what it is.
bool examine(int fd, const std::string& path, struct statx& stx, std::string& error) {
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &stx) !=
      0) {
    error = failed(path, std::strerror(errno));
    return false;
  }
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    error = failed(path, "the kernel does not tell mount points");
    return false;
  }
  if ((stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
    error = failed(path, "not the mount the plan made");
    return false;
  }
  return true;
}

std::optional<std::string> verify(const LayoutCheck& c) {
  std::string error;
  const UniqueFd fd = open_exact(c.path, error);
  if (!fd) return error;
  if (c.kind == LayoutCheck::kReadOnly) {
    if (!read_only(fd.get())) return failed(c.path, "not read-only");
    return std::nullopt;
  }
  struct statx stx {};
  if (!examine(fd.get(), c.path, stx, error)) return error;
  switch (c.kind) {
    case LayoutCheck::kBindOf:
    case LayoutCheck::kRoBindOf:
      if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != c.dev || stx.stx_ino != c.ino)
        return failed(c.path, "shows another entry than the one planned");
      if (c.kind == LayoutCheck::kRoBindOf && !read_only(fd.get())) return failed(c.path, "not read-only");
      return std::nullopt;
    case LayoutCheck::kEmptyDir:
    case LayoutCheck::kFreshDir: {
      struct statfs fs {};
      if (!S_ISDIR(stx.stx_mode) || (stx.stx_mode & 07777U) != c.mode || ::fstatfs(fd.get(), &fs) != 0 ||
          fs.f_type != TMPFS_MAGIC || read_only(fd.get()) != (c.kind == LayoutCheck::kEmptyDir))
        return failed(c.path, "not the empty folder planned");
      return std::nullopt;
    }
    case LayoutCheck::kEmptyFile:
      if (!S_ISREG(stx.stx_mode) || (stx.stx_mode & 07777U) != c.mode || stx.stx_size != 0 || !read_only(fd.get()))
        return failed(c.path, "not the empty file planned");
      return std::nullopt;
    case LayoutCheck::kReadOnly:
      break;
  }
  return failed(c.path, "unknown check");
}

}  // namespace

std::optional<std::vector<std::string>> layout_args(const MountPlan& plan, bool by_descriptor,
                                                    std::vector<UniqueFd>& data) {
  std::vector<std::string> a = {plan.root_writable ? "--bind" : "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                                "/proc"};
  // The parts of /proc that act on the whole machine, read-only. bubblewrap covers them itself
  // only where it finds them writable before it drops its rights, which is not so everywhere
  // (some container hosts): their read-only twins from the host's /proc are bound over them.
  for (const char* p : kMachineProc) a.insert(a.end(), {"--ro-bind-try", p, p});
  for (const MountOp& op : plan.ops) {
    switch (op.kind) {
      case MountOp::kBind:
      case MountOp::kRoBind: {
        const bool rw = op.kind == MountOp::kBind;
        if (!by_descriptor) {
          a.insert(a.end(), {rw ? "--bind" : "--ro-bind", op.path, op.path});
          break;
        }
        if (op.source < 0 || static_cast<std::size_t>(op.source) >= plan.sources.size() ||
            !plan.sources[static_cast<std::size_t>(op.source)])
          return std::nullopt;
        a.insert(a.end(), {rw ? "--bind-fd" : "--ro-bind-fd",
                           std::to_string(plan.sources[static_cast<std::size_t>(op.source)].get()), op.path});
        break;
      }
      case MountOp::kTmpfs:
      case MountOp::kFreshTmpfs:
        a.insert(a.end(), {"--perms", octal(op.mode), "--tmpfs", op.path});
        break;
      case MountOp::kEmptyFile:
        data.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!data.back()) return std::nullopt;
        a.insert(a.end(), {"--perms", octal(op.mode), "--ro-bind-data", std::to_string(data.back().get()), op.path});
        break;
      case MountOp::kSymlink:
        a.insert(a.end(), {"--symlink", op.target, op.path});
        break;
      case MountOp::kRemountRo:
        a.insert(a.end(), {"--remount-ro", op.path});
        break;
      default:
        return std::nullopt;
    }
  }
  return a;
}

std::vector<LayoutCheck> layout_checks(const MountPlan& plan) {
  std::map<std::string, LayoutCheck> last;
  for (const MountOp& op : plan.ops) {
    LayoutCheck c;
    c.path = op.path;
    c.mode = op.mode;
    switch (op.kind) {
      case MountOp::kBind:
      case MountOp::kRoBind:
        c.kind = op.kind == MountOp::kBind ? LayoutCheck::kBindOf : LayoutCheck::kRoBindOf;
        c.dev = op.dev;
        c.ino = op.ino;
        break;
      case MountOp::kTmpfs:
        c.kind = LayoutCheck::kEmptyDir;
        break;
      case MountOp::kFreshTmpfs:
        c.kind = LayoutCheck::kFreshDir;
        break;
      case MountOp::kEmptyFile:
        c.kind = LayoutCheck::kEmptyFile;
        break;
      case MountOp::kRemountRo:
        // Made read-only after what lies below it: the folder's own check covers it.
        continue;
      case MountOp::kSymlink:
        // Made inside an emptied folder, which nothing outside the sandbox can reach.
        continue;
    }
    last[op.path] = std::move(c);
  }
  std::vector<LayoutCheck> out;
  if (!plan.root_writable) out.push_back({LayoutCheck::kReadOnly, 0, 0, 0, "/"});
  // What acts on the whole machine stays read-only.
  for (const char* p : kMachineProc)
    out.push_back({LayoutCheck::kReadOnly, 0, 0, 0, p});
  for (auto& [path, c] : last) out.push_back(std::move(c));
  return out;
}

std::optional<std::string> verify_layout(const std::vector<LayoutCheck>& checks) {
  for (const LayoutCheck& c : checks) {
    // A part of /proc the kernel does not have needs no protection.
    if (c.kind == LayoutCheck::kReadOnly && c.path.starts_with("/proc/") && ::access(c.path.c_str(), F_OK) != 0 &&
        errno == ENOENT)
      continue;
    if (auto err = verify(c)) return err;
  }
  return std::nullopt;
}

}  // namespace qvn::sandbox_exec
