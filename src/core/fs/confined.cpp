#include "core/fs/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs_io.hpp"
#include "core/js/node_path.hpp"

namespace qvn::confined {

namespace {

// More links than this on the way to a write target is a loop, as the system would call it.
constexpr int kMaxLinkHops = 40;

Failure escaped() { return Failure{Failure::Kind::escaped, 0, {}, {}, {}}; }

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    if (slash != 0) parts.push_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return parts;
}

// One folder of the chain: opened (made first when missing) and checked.
Expected<UniqueFd, Failure> enter_dir(std::string_view real_base, int dirfd, std::string_view name,
                                      std::string_view made_path, std::string_view dir) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  auto fd = fs_io::open_at(dirfd, name, kFlags);
  if (!fd && fd.error() == ENOENT) {
    const std::string z(name);
    if (::mkdirat(dirfd, z.c_str(), 0777) != 0 && errno != EEXIST)
      return unexpected(Failure::system(errno, "mkdir", made_path));
    fd = fs_io::open_at(dirfd, name, kFlags);
    if (!fd && fd.error() == ENOENT) return unexpected(Failure::system(ENOENT, "mkdir", made_path));
  }
  if (!fd) {
    // An entry on the way that is not a directory: Node's recursive mkdir reports it on the
    // folder it was asked to make.
    if (fd.error() == ENOTDIR) return unexpected(Failure::system(made_path == dir ? EEXIST : ENOTDIR, "mkdir", dir));
    return unexpected(Failure::system(fd.error(), "mkdir", dir));
  }
  if (!fd_inside(fd->get(), real_base)) return unexpected(escaped());
  return std::move(*fd);
}

// The recheck of entry `name` of directory `dirfd`; a folder whose path cannot be read is refused.
std::optional<Failure> recheck_entry(const Recheck& recheck, int dirfd, std::string_view name) {
  if (!recheck) return std::nullopt;
  const auto dir = fs_io::fd_path(dirfd);
  if (!dir) return escaped();
  auto refusal = recheck(node_path::join({*dir, name}));
  if (!refusal) return std::nullopt;
  return Failure{Failure::Kind::refused, 0, {}, {}, std::move(*refusal)};
}

int close_checked(UniqueFd& fd) noexcept {
  const int raw = fd.release();
  return ::close(raw) == 0 || errno == EINTR ? 0 : errno;
}

// Writes `bytes` over the file behind `fd` without a temporary copy.
Expected<Done, Failure> write_in_place(UniqueFd fd, std::string_view path, std::string_view bytes) {
  if (::ftruncate(fd.get(), 0) != 0) return unexpected(Failure::system(errno, "open", path));
  if (const int err = fs_io::write_all(fd.get(), bytes)) return unexpected(Failure::system(err, "write", {}));
  if (const int err = close_checked(fd)) return unexpected(Failure::system(err, "write", {}));
  return Done{};
}

// Replaces the target by a temporary file beside it. `old` is the target's status when it exists.
// nullopt: no temporary file can stand in for the target -- the folder refuses one, it could not
// keep the target's owner, group or mode, or the target is a mount point that a rename cannot
// replace -- and the caller writes in place instead.
std::optional<Expected<Done, Failure>> replace(int dirfd, std::string_view name, std::string_view path,
                                               std::string_view bytes, const struct stat* old) {
  using Step = fs_io::WriteError::Step;
  const fs_io::WriteOptions options{.stem = ".qvn-write", .mode = 0666, .umask = true, .keep = true};
  auto written = fs_io::replace_file_at(dirfd, name, bytes, options);
  if (written) return Expected<Done, Failure>(Done{});
  const auto [step, err, temp] = written.error();
  if (old != nullptr) {
    const bool refused = step == Step::create && (err == EACCES || err == EPERM || err == EROFS);
    // A file mounted over the target (a bind mount) cannot be renamed over.
    const bool mounted = step == Step::rename && (err == EBUSY || err == EXDEV);
    if (refused || mounted || step == Step::keep) return std::nullopt;
  }
  if (step == Step::write) return Expected<Done, Failure>(unexpected(Failure::system(err, "write", {})));
  return Expected<Done, Failure>(unexpected(Failure::system(err, step == Step::rename ? "rename" : "open", path)));
}

// Removes directory `name` of `dirfd` and everything below it; 0 or the errno.
int remove_tree(int dirfd, const std::string& name) {
  auto fd = fs_io::open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error() == ENOENT) return 0;
    if (fd.error() != ENOTDIR && fd.error() != ELOOP) return fd.error();
    // No longer a directory (replaced meanwhile): the entry itself goes, never what it points to.
    return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  }
  auto entries = fs_io::read_dir(fd->get());
  if (!entries) return entries.error().err;
  for (const auto& entry : *entries) {
    int err = 0;
    if (entry.is_dir) {
      err = remove_tree(fd->get(), entry.name);
    } else if (::unlinkat(fd->get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno == EISDIR ? remove_tree(fd->get(), entry.name) : errno;
    }
    if (err != 0) return err;
  }
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

Failure Failure::system(int err, std::string_view syscall, std::string_view path) {
  return Failure{Kind::system, err, std::string(syscall), std::string(path), {}};
}

bool fd_inside(int fd, std::string_view real_base) {
  const auto path = fs_io::fd_path(fd);
  return path && fs_io::inside(*path, real_base);
}

Expected<UniqueFd, Failure> open_inside(std::string_view real_base, std::string_view path, int flags,
                                        std::string_view syscall) {
  return open_inside(real_base, At{AT_FDCWD, path, path}, flags, syscall);
}

Expected<UniqueFd, Failure> open_inside(std::string_view real_base, At at, int flags, std::string_view syscall) {
  auto fd = fs_io::open_at(at.dirfd, at.rel, flags);
  if (!fd) return unexpected(Failure::system(fd.error(), syscall, at.shown));
  if (!fd_inside(fd->get(), real_base)) return unexpected(escaped());
  return std::move(*fd);
}

Expected<std::string, Failure> read_file(std::string_view real_base, std::string_view path, std::size_t limit) {
  return read_file(real_base, At{AT_FDCWD, path, path}, limit);
}

Expected<std::string, Failure> read_file(std::string_view real_base, At at, std::size_t limit) {
  const std::string_view path = at.shown;
  // The path descriptor lets the object be checked before anything opens it for reading, so a
  // device or a FIFO is never opened at all.
  auto node = open_inside(real_base, at, O_PATH, "open");
  if (!node) return unexpected(std::move(node.error()));
  struct stat st {};
  if (::fstat(node->get(), &st) != 0) return unexpected(Failure::system(errno, "open", path));
  if (S_ISDIR(st.st_mode)) return unexpected(Failure::system(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode)) return unexpected(Failure{Failure::Kind::not_regular, 0, "open", std::string(path), {}});
  if (static_cast<std::uint64_t>(st.st_size) > limit) return unexpected(Failure{Failure::Kind::too_large, 0, {}, {}, {}});
  auto fd = fs_io::reopen(node->get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return unexpected(Failure::system(fd.error(), "open", path));
  auto bytes = fs_io::read_all(fd->get(), limit, static_cast<std::size_t>(st.st_size));
  if (!bytes && bytes.error() == EFBIG) return unexpected(Failure{Failure::Kind::too_large, 0, {}, {}, {}});
  if (!bytes) return unexpected(Failure::system(bytes.error(), "read", path));
  return std::move(*bytes);
}

Expected<UniqueFd, Failure> make_dirs(std::string_view real_base, std::string_view base, std::string_view dir) {
  return make_dirs(real_base, AT_FDCWD, base, dir);
}

Expected<UniqueFd, Failure> make_dirs(std::string_view real_base, int base_fd, std::string_view base,
                                      std::string_view dir) {
  auto cur = base_fd == AT_FDCWD ? fs_io::open(base, O_PATH | O_DIRECTORY) : fs_io::open_at(base_fd, ".", O_PATH | O_DIRECTORY);
  if (!cur) return unexpected(Failure::system(cur.error(), "mkdir", dir));
  if (!fd_inside(cur->get(), real_base)) return unexpected(escaped());
  UniqueFd fd = std::move(*cur);
  std::string made(base);
  const std::string rel = node_path::relative(base, dir);
  for (const std::string_view name : components(rel)) {
    made = node_path::join({made, name});
    auto next = enter_dir(real_base, fd.get(), name, made, dir);
    if (!next) return next;
    fd = std::move(*next);
  }
  return fd;
}

Expected<Done, Failure> write_file(std::string_view real_base, int dirfd, std::string_view name,
                                   std::string_view path, std::string_view bytes, const Recheck& recheck) {
  if (fs_io::has_nul(name)) return unexpected(Failure::system(EINVAL, "open", path));
  UniqueFd hop_dir;  // the folder of a link's target, once a link has been followed
  std::string hop_name;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto node = fs_io::open_at(dirfd, name, O_PATH | O_NOFOLLOW);
    if (!node && node.error() == ENOENT) {
      if (auto refused = recheck_entry(recheck, dirfd, name)) return unexpected(std::move(*refused));
      return *replace(dirfd, name, path, bytes, nullptr);
    }
    if (!node) return unexpected(Failure::system(node.error(), "open", path));
    struct stat st {};
    if (::fstat(node->get(), &st) != 0) return unexpected(Failure::system(errno, "open", path));
    if (S_ISLNK(st.st_mode)) {
      // Write where the link leads, provided that is inside the folder: continue from the
      // target's own folder, checked like every other.
      auto target = fs_io::open_at(dirfd, name, O_PATH);
      if (!target) return unexpected(Failure::system(target.error(), "open", path));
      const auto real = fs_io::fd_path(target->get());
      if (!real || !fs_io::inside(*real, real_base)) return unexpected(escaped());
      auto folder = open_inside(real_base, node_path::dirname(*real), O_PATH | O_DIRECTORY, "open");
      if (!folder) return unexpected(std::move(folder.error()));
      hop_dir = std::move(*folder);
      hop_name = node_path::basename(*real);
      dirfd = hop_dir.get();
      name = hop_name;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return unexpected(Failure::system(EISDIR, "open", path));
    if (!S_ISREG(st.st_mode)) return unexpected(Failure{Failure::Kind::not_regular, 0, "open", std::string(path), {}});
    if (!fd_inside(node->get(), real_base)) return unexpected(escaped());
    if (auto refused = recheck_entry(recheck, dirfd, name)) return unexpected(std::move(*refused));
    // Opening for writing (never truncating) checks the permission the way Node's open would.
    auto writable = fs_io::reopen(node->get(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (!writable) return unexpected(Failure::system(writable.error(), "open", path));
    if (st.st_nlink > 1) return write_in_place(std::move(*writable), path, bytes);
    if (auto replaced = replace(dirfd, name, path, bytes, &st)) return std::move(*replaced);
    return write_in_place(std::move(*writable), path, bytes);
  }
  return unexpected(Failure::system(ELOOP, "open", path));
}

Expected<Done, Failure> remove_entry(int dirfd, std::string_view name, std::string_view path,
                                     const Recheck& recheck) {
  if (fs_io::has_nul(name)) return unexpected(Failure::system(EINVAL, "lstat", path));
  if (auto refused = recheck_entry(recheck, dirfd, name)) return unexpected(std::move(*refused));
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Done{};
    return unexpected(Failure::system(errno, "lstat", path));
  }
  if (S_ISDIR(st.st_mode)) {
    if (const int err = remove_tree(dirfd, entry)) return unexpected(Failure::system(err, "rmdir", path));
    return Done{};
  }
  if (::unlinkat(dirfd, entry.c_str(), 0) != 0 && errno != ENOENT)
    return unexpected(Failure::system(errno, "unlink", path));
  return Done{};
}

}  // namespace qvn::confined
