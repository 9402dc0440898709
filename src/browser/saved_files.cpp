/*
 * Saves bytes under a name in a working folder by resolving the name, checking it against the git
 * guard, opening its parent folder and replacing the file through that descriptor. The parent's
 * real path is checked once more after the open, so the order of the steps matters. The savers
 * wrap this blocking write in a coroutine that runs it through the gate.
 */
#include "browser/saved_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fs_io.hpp"
#include "core/core.hpp"
#include "core/fs/confined.hpp"
#include "core/fs/scope.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::saved_files {

namespace {

using Result = Expected<std::monostate>;

// The new contents in a temporary file of the folder, renamed over `name`. A file written over
// keeps its owner, group and permission bits; a link or new name gets the default mode.
Result replace(int dirfd, const std::string& name, const std::string& target, std::string_view bytes) {
  // The link itself is examined, so a link to a folder does not count as a folder here and goes on
  // to be replaced. A failed lookup, as for a new name, is not an error at this point.
  struct stat old {};
  if (::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode))
    return unexpected(node_error::format(EISDIR, "open", target));
  const fs_io::WriteOptions options{.stem = ".qvn-shot", .mode = 0666, .umask = true, .keep = true};
  auto written = fs_io::replace_file_at(dirfd, name, bytes, options);
  if (written) return std::monostate{};
  using Step = fs_io::WriteError::Step;
  // The failed step picks the error's wording: a write error carries no path, while rename and
  // every other step name the target, the latter as "open".
  const auto& [step, err, temp] = written.error();
  if (step == Step::write) return unexpected(node_error::format(err, "write"));
  return unexpected(node_error::format(err, step == Step::rename ? "rename" : "open", target));
}

boost::asio::awaitable<Result> save_in_gate(GitGuard guard, Folder folder, FsGate gate, std::string name,
                                            std::string bytes) {
  // The operation owns its guard, folder, name and bytes, so it does not depend on the caller's
  // copies while it waits in the gate.
  auto op = [guard = std::move(guard), folder = std::move(folder), name = std::move(name),
             bytes = std::move(bytes)]() { return write(guard, folder, name, bytes); };
  auto work = gate.run(std::string(kLabel), std::move(op));
  co_return co_await std::move(work);
}

}  // namespace

Result write(const GitGuard& guard, const Folder& folder, std::string_view name, std::string_view bytes) {
  auto target = scope::safe_at(folder, name);
  if (!target) return unexpected(std::move(target.error()));
  auto allowed = git_trust::assert_git_path_allowed(guard, *target, name, false);
  if (!allowed) return allowed;
  // System calls end a path at its first NUL, so a longer name would otherwise reach a different,
  // shorter file.
  if (fs_io::has_nul(*target)) return unexpected(node_error::null_bytes(*target));
  // The folder itself (a name of "." or "") is no file to write.
  if (folder.rel(*target) == ".") return unexpected(node_error::format(EISDIR, "open", *target));
  const auto real_base = folder.real();
  if (!real_base) return unexpected(node_error::format(ENOENT, "open", *target));
  const std::string dir_rel = folder.rel(node_path::dirname(*target));
  const confined::At at{folder.fd(), dir_rel, *target};
  // O_PATH is enough because the descriptor only serves as the base for calls relative to it.
  // Leaving the folder gives the scope's own text, and other failures give their system error
  // against the target.
  auto dir = confined::open_inside(*real_base, at, O_PATH | O_DIRECTORY, "open");
  if (!dir) {
    const auto& f = dir.error();
    if (f.kind == confined::Failure::Kind::escaped) return unexpected(std::string(scope::kEscapeText) + std::string(name));
    return unexpected(node_error::format(f.err, "open", *target));
  }
  const std::string base_name = node_path::basename(*target);
  // The guard again on where the folder really is, now that it is open and cannot move.
  const auto real_dir = fs_io::fd_path(dir->get());
  if (!real_dir) return unexpected(std::string(scope::kEscapeText) + std::string(name));
  // A link on the way can make the real folder differ from the path checked first, so the base
  // name is joined to the real one and must pass too.
  auto still = git_trust::assert_git_path_allowed(guard, node_path::join({*real_dir, base_name}), name, false);
  if (!still) return still;
  return replace(dir->get(), base_name, *target, bytes);
}

ArtifactSaver save_file(GitGuard guard, Folder folder, FsGate gate) {
  return [guard = std::move(guard), folder = std::move(folder), gate = std::move(gate)](std::string name,
                                                                                       std::string bytes) {
    // Guard, folder and gate are copied for each call, as one saver may be called many times in a
    // run.
    return save_in_gate(guard, folder, gate, std::move(name), std::move(bytes));
  };
}

ArtifactSaver save_file(const BridgeCore& core, Folder folder) {
  return save_file(core.git_guard(), std::move(folder), core.gate());
}

}  // namespace qvn::saved_files
