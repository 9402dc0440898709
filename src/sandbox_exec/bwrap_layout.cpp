#include "sandbox_exec/bwrap_layout.hpp"

#include <fcntl.h>

#include <cstdio>
#include <map>

namespace qvn::sandbox_exec {

namespace {

constexpr const char* kMachineProc[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777U);
  return text;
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

}  // namespace qvn::sandbox_exec
