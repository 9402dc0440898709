#include "browser/saved_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/core.hpp"
#include "core/fs/confined.hpp"
#include "core/fs/fs_io.hpp"
#include "core/fs/scope.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::saved_files {

namespace {

constexpr int kTempAttempts = 100;

using Result = Expected<std::monostate>;

struct Temp {
  UniqueFd fd;
  std::string name;
};

Expected<Temp, int> make_temp(int dirfd) {
  const std::string stem = ".qvn-shot-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < kTempAttempts; ++n) {
    std::string name = stem + std::to_string(n);
    auto fd = fs_io::open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd) return Temp{std::move(*fd), std::move(name)};
    if (fd.error() != EEXIST) return unexpected(fd.error());
  }
  return unexpected(EEXIST);
}

// The new contents in a temporary file of the folder, renamed over `name`.
Result replace(int dirfd, const std::string& name, const std::string& target, std::string_view bytes) {
  struct stat old {};
  const bool existed = ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) return unexpected(node_error::format(EISDIR, "open", target));
  auto temp = make_temp(dirfd);
  if (!temp) return unexpected(node_error::format(temp.error(), "open", target));
  const auto discard = [&](std::string text) -> Result {
    ::unlinkat(dirfd, temp->name.c_str(), 0);
    return unexpected(std::move(text));
  };
  // A file written over keeps its permission bits; a link or new name gets the default mode.
  if (existed && S_ISREG(old.st_mode)) ::fchmod(temp->fd.get(), old.st_mode & 07777);
  if (const int err = fs_io::write_all(temp->fd.get(), bytes)) return discard(node_error::format(err, "write"));
  if (::close(temp->fd.release()) != 0 && errno != EINTR) return discard(node_error::format(errno, "write"));
  if (::renameat(dirfd, temp->name.c_str(), dirfd, name.c_str()) != 0)
    return discard(node_error::format(errno, "rename", target));
  return std::monostate{};
}

boost::asio::awaitable<Result> save_in_gate(GitGuard guard, std::string folder, FsGate gate, std::string name,
                                            std::string bytes) {
  auto op = [guard = std::move(guard), folder = std::move(folder), name = std::move(name),
             bytes = std::move(bytes)]() { return write(guard, folder, name, bytes); };
  auto work = gate.run(std::string(kLabel), std::move(op));
  co_return co_await std::move(work);
}

}  // namespace

Result write(const GitGuard& guard, std::string_view folder, std::string_view name, std::string_view bytes) {
  auto target = scope::safe_from(folder, name);
  if (!target) return unexpected(std::move(target.error()));
  auto allowed = git_trust::assert_git_path_allowed(guard, *target, name, false);
  if (!allowed) return allowed;
  if (fs_io::has_nul(*target)) return unexpected(node_error::null_bytes(*target));
  // The folder itself (a name of "." or "") is no file to write.
  if (*target == node_path::resolve(folder, ".")) return unexpected(node_error::format(EISDIR, "open", *target));
  auto real_base = scope::realpath(folder);
  if (!real_base) return unexpected(std::move(real_base.error()));
  auto dir = confined::open_inside(*real_base, node_path::dirname(*target), O_PATH | O_DIRECTORY, "open");
  if (!dir) {
    const auto& f = dir.error();
    if (f.kind == confined::Failure::Kind::escaped) return unexpected(std::string(scope::kEscapeText) + std::string(name));
    return unexpected(node_error::format(f.err, "open", *target));
  }
  const std::string base_name = node_path::basename(*target);
  // The guard again on where the folder really is, now that it is open and cannot move.
  const auto real_dir = fs_io::fd_path(dir->get());
  if (!real_dir) return unexpected(std::string(scope::kEscapeText) + std::string(name));
  auto still = git_trust::assert_git_path_allowed(guard, node_path::join({*real_dir, base_name}), name, false);
  if (!still) return still;
  return replace(dir->get(), base_name, *target, bytes);
}

ArtifactSaver save_file(GitGuard guard, std::string folder, FsGate gate) {
  return [guard = std::move(guard), folder = std::move(folder), gate = std::move(gate)](std::string name,
                                                                                       std::string bytes) {
    return save_in_gate(guard, folder, gate, std::move(name), std::move(bytes));
  };
}

ArtifactSaver save_file(const BridgeCore& core, std::string folder) {
  return save_file(core.git_guard(), std::move(folder), core.gate());
}

}  // namespace qvn::saved_files
