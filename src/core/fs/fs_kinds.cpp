/*
 * Carries out file operations on a folder held open as a descriptor and reports a failure as one
 * text. A requested path first passes the scope check, which yields its lexical form; the system
 * is then reached from the folder's descriptor, and what gets opened is held against where the
 * folder lies at that moment. Writing and deleting ask the git guard twice: on the lexical path
 * before anything changes, and on the real path through a callback handed to the confined layer.
 * Listings share one sorted reader, and the overloads taking a path text open the folder and pass
 * on to those taking a Folder.
 */
#include "core/fs/fs_kinds.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/fs/confined.hpp"
#include "core/fs/scope.hpp"
#include "core/js/base64_lenient.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::fs_kinds {

namespace {

using Requested = std::optional<std::string_view>;

// `requested` is what the caller wants shown and goes into the escape and size texts; the other
// kinds use the path, or the whole text, that the failure itself carries.
std::string failure_text(const confined::Failure& f, Requested requested) {
  using Kind = confined::Failure::Kind;
  switch (f.kind) {
    case Kind::escaped: return std::string(scope::kEscapeText) + scope::shown(requested);
    case Kind::too_large: return std::string(kTooLargeText) + scope::shown(requested);
    case Kind::not_regular:
      return "EFTYPE: inappropriate file type or format, " + f.syscall + " '" + f.path + "'";
    case Kind::refused: return f.text;
    case Kind::system: break;
  }
  if (f.path.empty()) return node_error::format(f.err, f.syscall);
  return node_error::format(f.err, f.syscall, f.path);
}

// The protected-git-path check again, on the real path of the entry the operation reached.
confined::Recheck guard_recheck(const GitGuard& guard, Requested shown, bool is_delete) {
  // The callback keeps a reference to `guard` and a view of `shown`, so it must not outlive the
  // call that made it. An empty result lets the operation go on; a text refuses it.
  return [&guard, shown, is_delete](std::string_view real) -> std::optional<std::string> {
    auto allowed = git_trust::assert_git_path_allowed(guard, real, shown, is_delete);
    if (allowed) return std::nullopt;
    return std::move(allowed.error());
  };
}

// A path that passed the scope check: its lexical form (for texts), its form below the base's
// descriptor (for the system), and where the base lies now, which every step checks what it
// opens against.
struct Target {
  std::string path;
  std::string rel;
  std::string real_base;
  // `rel` only has meaning below the base's descriptor, so `dirfd` has to be that one; the Target
  // does not hold it.
  confined::At at(int dirfd) const { return confined::At{dirfd, rel, path}; }
};

// Where the folder lies now, as its descriptor tells.
Expected<std::string> real_base_of(const Folder& base, std::string_view syscall) {
  // The folder's place can be lost while its descriptor stays open. No errno comes with that, so
  // it is reported as ENOENT under the name of the call the operation was about to make.
  auto real = base.real();
  if (!real) return unexpected(node_error::format(ENOENT, syscall, base.path()));
  return std::move(*real);
}

// The scope check, then Node's refusal of a NUL in the path about to reach the system.
Expected<Target> checked(const Folder& base, Requested path, std::string_view syscall) {
  auto resolved = scope::safe_at(base, path);
  if (!resolved) return unexpected(std::move(resolved.error()));
  if (fs_io::has_nul(*resolved)) return unexpected(node_error::null_bytes(*resolved));
  auto real = real_base_of(base, syscall);
  if (!real) return unexpected(std::move(real.error()));
  // Taken before the return below moves `*resolved` away.
  std::string rel = base.rel(*resolved);
  return Target{std::move(*resolved), std::move(rel), std::move(*real)};
}

// A folder named by its path text, held open for one operation.
Expected<Folder> pinned(std::string_view base) {
  auto folder = Folder::open(std::string(base));
  if (!folder) return unexpected(node_error::format(folder.error(), "realpath", utf::sanitize_utf8(base)));
  return std::move(*folder);
}

Entry to_entry(const fs_io::RawEntry& raw) {
  return Entry{utf::sanitize_utf8(raw.name), raw.is_dir, raw.is_symlink, raw.is_file};
}

using Listed = ListedEntry;

}  // namespace

Expected<std::vector<Listed>> read_dir_sorted_at(int dirfd, std::string_view dir) {
  auto raw = fs_io::read_dir(dirfd);
  if (!raw) {
    const auto& e = raw.error();
    // The directory itself was read and a single entry's type could not be told, so the text names
    // that entry and lstat, not the directory and scandir.
    if (e.entry) return unexpected(node_error::format(e.err, "lstat", node_path::join({dir, utf::sanitize_utf8(*e.entry)})));
    return unexpected(node_error::format(e.err, "scandir", dir));
  }
  std::vector<Listed> out;
  out.reserve(raw->size());
  // The braces evaluate left to right: the repaired copy is made first, then the raw name is moved
  // out.
  for (auto& r : *raw) out.push_back(Listed{to_entry(r), std::move(r.name)});
  // Bytes are compared unsigned because plain char may be signed: "z" (0x7A) has to come before
  // "é" (0xC3 0xA9), but 0xC3 as a signed char is -61 and would sort first. The keys are the
  // repaired names, so two raw names that repair to the same text compare equal and their order is
  // unspecified.
  std::sort(out.begin(), out.end(), [](const Listed& x, const Listed& y) {
    return std::lexicographical_compare(x.entry.name.begin(), x.entry.name.end(), y.entry.name.begin(),
                                        y.entry.name.end(), [](char c, char d) {
                                          return static_cast<unsigned char>(c) < static_cast<unsigned char>(d);
                                        });
  });
  return out;
}

namespace {

// The sorted entries of a checked directory of the folder.
Expected<std::vector<Listed>> list_checked(const Folder& base, const Target& target) {
  auto fd = confined::open_inside(target.real_base, target.at(base.fd()), O_RDONLY | O_DIRECTORY, "scandir");
  if (!fd) return unexpected(failure_text(fd.error(), target.path));
  return read_dir_sorted_at(fd->get(), target.path);
}

// With base "/w", dir "/w/a" and name "b.txt" this gives "a/b.txt".
std::string relative_child(std::string_view base, std::string_view dir, std::string_view name) {
  return node_path::relative(base, node_path::join({dir, name}));
}

// One directory on the walk of list_all.
struct Frame {
  // Stays open while the directories below are walked, since each of them is opened relative to
  // its parent. The walk therefore holds one descriptor per level of depth.
  UniqueFd fd;
  std::string path;
  std::vector<Listed> entries;
  std::size_t next = 0;
};

}  // namespace

Expected<Folder> resolve_base(const Folder& root, Requested folder) {
  if (!folder) return root;
  auto resolved = scope::safe_at(root, folder);
  if (!resolved) return unexpected(std::move(resolved.error()));
  // Opened once, below the root's descriptor; the request works from this descriptor only.
  auto fd = fs_io::open_at(root.fd(), root.rel(*resolved), O_PATH | O_DIRECTORY);
  // Whatever the errno, a folder that is missing, is no directory or cannot be opened gives the
  // same text, with the name as requested.
  if (!fd) return unexpected(std::string(kNoFolderText) + std::string(*folder));
  // Checked after opening, so the answer is about the very object adopted below, even if its path
  // is renamed in between. If the root's own place cannot be told, the folder counts as outside.
  const auto root_real = root.real();
  if (!root_real || !confined::fd_inside(fd->get(), *root_real)) return unexpected(std::string(scope::kEscapeText) + std::string(*folder));
  return Folder::adopt(std::move(*resolved), std::move(*fd));
}

Expected<std::string> resolve_base(std::string_view root, Requested folder) {
  auto pinned_root = pinned(root);
  if (!pinned_root) return unexpected(std::move(pinned_root.error()));
  auto resolved = resolve_base(*pinned_root, folder);
  if (!resolved) return unexpected(std::move(resolved.error()));
  // Only the path text goes back; the descriptor opened here ends with the call. The overload
  // returning a Folder hands it on.
  return resolved->path();
}

Expected<std::vector<Entry>> read_dir_sorted(std::string_view dir) {
  // Without this the open would fail with EINVAL and be worded as a scandir failure instead of
  // Node's text for a NUL. `dir` is taken as given, with no scope check.
  if (fs_io::has_nul(dir)) return unexpected(node_error::null_bytes(dir));
  auto fd = fs_io::open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(node_error::format(fd.error(), "scandir", dir));
  auto listed = read_dir_sorted_at(fd->get(), dir);
  if (!listed) return unexpected(std::move(listed.error()));
  std::vector<Entry> out;
  out.reserve(listed->size());
  for (auto& l : *listed) out.push_back(std::move(l.entry));
  return out;
}

Expected<std::string> read(const Folder& base, Requested path) {
  auto target = checked(base, path, "open");
  if (!target) return unexpected(std::move(target.error()));
  auto bytes = confined::read_file(target->real_base, target->at(base.fd()), kReadLimit);
  if (!bytes) return unexpected(failure_text(bytes.error(), path));
  // The limit counts the bytes of the file, not of this text: a lone invalid byte becomes the
  // three bytes of U+FFFD, so the result can be longer than kReadLimit.
  return utf::sanitize_utf8(*bytes);
}

Expected<std::monostate> write(const Folder& base, Requested path, Requested content_b64, const GitGuard& guard) {
  auto resolved = scope::safe_at(base, path);
  if (!resolved) return unexpected(std::move(resolved.error()));
  // Asked before make_dirs, so a refused path leaves no new folders behind. The callback given to
  // write_file asks again about the place actually reached.
  auto allowed = git_trust::assert_git_path_allowed(guard, *resolved, path, false);
  if (!allowed) return allowed;
  const std::string parent = node_path::dirname(*resolved);
  if (fs_io::has_nul(parent)) return unexpected(node_error::null_bytes(parent));
  // The folder itself is a directory: Node fails to open it for writing.
  if (*resolved == base.path()) return unexpected(node_error::format(EISDIR, "open", *resolved));
  // Paths the system cannot take whole fail as Node's calls fail on them, before any folder is
  // made: Node's mkdir makes nothing there, and its open would fail after the folders were made.
  if (parent.size() >= PATH_MAX) return unexpected(node_error::format(ENAMETOOLONG, "mkdir", parent));
  // PATH_MAX counts the terminating NUL: with Linux's 4096, a path of 4095 bytes passes and one of
  // 4096 fails.
  if (resolved->size() >= PATH_MAX) return unexpected(node_error::format(ENAMETOOLONG, "open", *resolved));
  auto real_base = real_base_of(base, "mkdir");
  if (!real_base) return unexpected(std::move(real_base.error()));
  // Hands back a descriptor for the parent, and the file is then written by its bare name below
  // it, so the parent's path is not looked up a second time.
  auto dir = confined::make_dirs(*real_base, base.fd(), base.path(), parent);
  if (!dir) return unexpected(failure_text(dir.error(), path));
  const std::string bytes = content_b64 ? base64_lenient::decode(*content_b64) : std::string();
  // A NUL in the parent was refused above, before anything was made. One in the last name is found
  // only now: for "a/b" followed by a NUL, the folder "a" already exists when the call fails.
  if (fs_io::has_nul(*resolved)) return unexpected(node_error::null_bytes(*resolved));
  auto written = confined::write_file(*real_base, dir->get(), node_path::basename(*resolved), *resolved, bytes,
                                              guard_recheck(guard, path, false));
  if (!written) return unexpected(failure_text(written.error(), path));
  return std::monostate{};
}

Expected<std::vector<std::string>> list(const Folder& base, Requested path) {
  auto target = checked(base, path, "scandir");
  if (!target) return unexpected(std::move(target.error()));
  auto entries = list_checked(base, *target);
  if (!entries) return unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  // The slash is added after sorting, so it does not affect the order: a folder "a" and a file
  // "a.txt" give "a/", "a.txt", although "." (0x2E) sorts before "/" (0x2F).
  for (auto& l : *entries) names.push_back(l.entry.is_dir ? l.entry.name + "/" : l.entry.name);
  return names;
}

// Walks with its own stack instead of recursion. For a folder "a" holding "x" beside a file
// "b.txt", the frame of "a" is pushed and finished before the base's frame goes on, giving "a/x",
// "b.txt". A subfolder that cannot be opened or read fails the whole call; no partial list is
// returned.
Expected<PathList> list_all(const Folder& folder) {
  const std::string_view base = folder.path();
  auto real_base = real_base_of(folder, "scandir");
  if (!real_base) return unexpected(std::move(real_base.error()));
  auto root = confined::open_inside(*real_base, confined::At{folder.fd(), ".", base}, O_RDONLY | O_DIRECTORY, "scandir");
  if (!root) return unexpected(failure_text(root.error(), std::nullopt));
  auto first = read_dir_sorted_at(root->get(), base);
  if (!first) return unexpected(std::move(first.error()));
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(*root), std::string(base), std::move(*first)});
  PathList result;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // `next` moves on before a subfolder is pushed, so this frame resumes behind it. `item` and
    // `top` point into the stack and are invalid after the push_back at the end of the loop;
    // nothing may use them past it.
    const Listed& item = top.entries[top.next++];
    if (item.entry.is_symlink) continue;
    if (!item.entry.is_dir) {
      result.entries.push_back(relative_child(base, top.path, item.entry.name));
      // Stop at once: finding out whether anything is left would walk the rest of the tree.
      if (result.entries.size() == kListAllLimit) {
        result.truncated = true;
        break;
      }
      continue;
    }
    // Built from the repaired name, for texts and results only; the open below uses the raw name,
    // which is the one the system knows.
    std::string path = node_path::join({top.path, item.entry.name});
    // Relative to the directory already open and never through a link, so the walk cannot leave
    // the folder whatever is renamed meanwhile.
    auto fd = fs_io::open_at(top.fd.get(), item.raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    auto entries = fd ? read_dir_sorted_at(fd->get(), path)
                      : Expected<std::vector<Listed>>(unexpected(node_error::format(fd.error(), "scandir", path)));
    if (!entries) return unexpected(std::move(entries.error()));
    stack.push_back(Frame{std::move(*fd), std::move(path), std::move(*entries)});
  }
  return result;
}

Expected<std::monostate> delete_path(const Folder& base, Requested path, const GitGuard& guard) {
  auto resolved = scope::safe_at(base, path);
  if (!resolved) return unexpected(std::move(resolved.error()));
  // Comes before the git check, so deleting the base gets its own text whatever the guard would
  // say.
  if (*resolved == base.path()) return unexpected(std::string(kRootDeleteText));
  auto allowed = git_trust::assert_git_path_allowed(guard, *resolved, path, true);
  if (!allowed) return allowed;
  if (fs_io::has_nul(*resolved)) return unexpected(node_error::null_bytes(*resolved));
  const std::string rel = base.rel(*resolved);
  struct stat st {};
  // Does not follow a link, so a link whose target is gone still counts as an entry to remove.
  // Errors other than ENOENT, such as ENOTDIR, are reported.
  if (::fstatat(base.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::monostate{};
    return unexpected(node_error::format(errno, "lstat", *resolved));
  }
  auto real_base = real_base_of(base, "lstat");
  if (!real_base) return unexpected(std::move(real_base.error()));
  const std::string parent_path = node_path::dirname(*resolved);
  const std::string parent_rel = node_path::dirname(rel);
  auto parent = confined::open_inside(*real_base, confined::At{base.fd(), parent_rel, parent_path},
                                      O_PATH | O_DIRECTORY, "lstat");
  // The parent can vanish between the look above and this open. The entry went with it, which is
  // the same success as finding it missing at once.
  if (!parent && parent.error().kind == confined::Failure::Kind::system && parent.error().err == ENOENT)
    return std::monostate{};
  if (!parent) return unexpected(failure_text(parent.error(), path));
  auto removed = confined::remove_entry(parent->get(), node_path::basename(*resolved), *resolved,
                                        guard_recheck(guard, path, true));
  if (!removed) return unexpected(failure_text(removed.error(), path));
  return std::monostate{};
}

Expected<PathList> folders(const Folder& folder, Requested path) {
  const std::string_view base = folder.path();
  auto target = checked(folder, path, "scandir");
  if (!target) return unexpected(std::move(target.error()));
  auto entries = list_checked(folder, *target);
  if (!entries) return unexpected(std::move(entries.error()));
  PathList result;
  for (const auto& l : *entries) {
    if (!l.entry.is_dir || l.entry.name.starts_with('.')) continue;
    // Tested before adding, and after links, files and dot names are skipped: 200 matching folders
    // give an uncut list, and a 201st sets `truncated`. list_all differs: it sets the flag on
    // reaching its limit, without looking further.
    if (result.entries.size() == kFoldersLimit) {
      result.truncated = true;
      break;
    }
    result.entries.push_back(relative_child(base, target->path, l.entry.name));
  }
  return result;
}

// The same operations on a folder named by its path text, held open for the one call.

Expected<std::string> read(std::string_view base, Requested path) {
  // The base is opened before `path` is looked at, so a base that cannot be opened is reported as
  // a realpath failure whatever the path is.
  auto folder = pinned(base);
  if (!folder) return unexpected(std::move(folder.error()));
  return read(*folder, path);
}

Expected<std::monostate> write(std::string_view base, Requested path, Requested content_b64, const GitGuard& guard) {
  auto folder = pinned(base);
  if (!folder) return unexpected(std::move(folder.error()));
  return write(*folder, path, content_b64, guard);
}

Expected<std::vector<std::string>> list(std::string_view base, Requested path) {
  auto folder = pinned(base);
  if (!folder) return unexpected(std::move(folder.error()));
  return list(*folder, path);
}

Expected<PathList> list_all(std::string_view base) {
  auto folder = pinned(base);
  if (!folder) return unexpected(std::move(folder.error()));
  // The list owns its strings, so nothing in it depends on the folder once this call lets go of
  // it.
  return list_all(*folder);
}

Expected<std::monostate> delete_path(std::string_view base, Requested path, const GitGuard& guard) {
  auto folder = pinned(base);
  if (!folder) return unexpected(std::move(folder.error()));
  // A missing entry is a success, but a base that cannot be opened has already failed above.
  return delete_path(*folder, path, guard);
}

Expected<PathList> folders(std::string_view base, Requested path) {
  auto folder = pinned(base);
  if (!folder) return unexpected(std::move(folder.error()));
  return folders(*folder, path);
}

}  // namespace qvn::fs_kinds
