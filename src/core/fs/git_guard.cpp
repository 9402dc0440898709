/*
 * Decides whether a write or delete may touch Git's own data, and finds the directories that hold
 * it. A target is resolved in two forms, with a link at its end followed and as the entry itself
 * within its resolved parent, and both are tested in ASCII lower case. They are tested against the
 * guard's list and against the directories holding a HEAD entry on the way up to the root. The
 * answers reflect the disk at the time of the call.
 */
#include "core/fs/git_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::git_trust {

namespace {

// Folds A to Z and leaves other bytes alone, so non-ASCII letters keep their case; denied_under
// makes up for that.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_head(std::string_view name) { return ascii_lower(name) == "head"; }

// Any lstat failure counts as absent, not just ENOENT. A link counts as present even when its
// target is gone.
bool exists_no_follow(std::string_view p) {
  struct stat st {};
  return fs_io::lstat(p, st) == 0;
}

bool has_head(std::string_view dir) { return exists_no_follow(node_path::join({dir, "HEAD"})); }

bool is_directory(std::string_view p) {
  struct stat st {};
  return fs_io::stat(p, st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the tree below directory `fd` is free of entries named HEAD (not looking inside ".git"
// directories) and could be read entirely.
bool tree_clean(int fd) {
  auto entries = fs_io::read_dir(fd);
  // What cannot be read counts as not clean, so the delete is refused rather than let through
  // unseen.
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (is_head(entry.name)) return false;
    if (!entry.is_dir || ascii_lower(entry.name) == ".git") continue;
    auto sub = fs_io::open_at(fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!sub || !tree_clean(sub->get())) return false;
  }
  return true;
}

// A directory about to be deleted must hold no HEAD entry anywhere below it.
bool delete_walk_allowed(std::string_view b) {
  struct stat st {};
  // A missing path, a file or a link has nothing below it to search.
  if (fs_io::lstat(b, st) != 0 || !S_ISDIR(st.st_mode)) return true;
  auto fd = fs_io::open(b, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return fd && tree_clean(fd->get());
}

// Compares whole components and expects lower case: "a/.git/x" matches, "a/.gitignore" does not.
bool has_git_component(std::string_view rel) {
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    if (rel.substr(0, slash) == ".git") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// Every directory from dirname(p) up to the root (inclusive) that holds a HEAD entry.
void add_head_dirs(std::string_view p, std::string_view root, std::vector<std::string>& out) {
  // `p` and `root` keep their case because the disk is asked; only the collected names are
  // lowered. For "/w/a/b" under "/w" it looks in "/w/a", then "/w".
  std::string dir = node_path::dirname(p);
  while (fs_io::inside(dir, root)) {
    if (has_head(dir)) out.push_back(ascii_lower(dir));
    std::string up = node_path::dirname(dir);
    if (dir == root || up == dir) break;
    dir = std::move(up);
  }
}

}  // namespace

std::optional<std::string> real(std::string_view p) {
  auto r = fs_io::realpath(p);
  if (!r) return std::nullopt;
  return utf::sanitize_utf8(*r);
}

std::optional<std::string> read_regular_file(std::string_view p, std::size_t max) {
  struct stat st {};
  if (fs_io::lstat(p, st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max)
    return std::nullopt;
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the lstat. The
  // fstat that follows settles the type of what was really opened.
  auto fd = fs_io::open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = fs_io::read_all(fd->get(), max, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  return utf::sanitize_utf8(*bytes);
}

std::optional<std::string> gitfile_target(std::string_view p) {
  const auto file = real(p);
  if (!file) return std::nullopt;
  const auto text = read_regular_file(*file, kGitfileMax);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || !std::string_view(*text).starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(kPrefix.size());
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  // Trailing line ends are gone by now, so a newline still left means more than one line, which is
  // not accepted.
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  const std::string_view trimmed = js_text::js_trim(rest);
  if (trimmed.empty()) return std::nullopt;
  // A relative target counts from the directory of `p`, not from where a link at `p` leads:
  // "gitdir: ../r/.git" in "/w/.git" names "/r/.git".
  return real(node_path::resolve(node_path::dirname(p), trimmed));
}

std::optional<GitPaths> root_git_dir(std::string_view root) {
  const std::string d = node_path::join({root, ".git"});
  struct stat st {};
  if (fs_io::lstat(d, st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return GitPaths{d, d};
  auto target = gitfile_target(d);
  // Reached when `d` is no usable gitfile; a link straight to a directory is then followed
  // instead.
  if (!target && S_ISLNK(st.st_mode)) target = real(d);
  if (!target || !is_directory(*target) || !fs_io::inside(*target, root)) return std::nullopt;
  return GitPaths{*target, *target};
}

std::vector<GitPaths> protected_git_dirs(const std::optional<GitPaths>& trusted, std::string_view root) {
  std::vector<GitPaths> list;
  const auto add = [&list](GitPaths pair) {
    if (std::find(list.begin(), list.end(), pair) == list.end()) list.push_back(std::move(pair));
  };
  if (trusted) add(*trusted);
  if (auto own = root_git_dir(root)) add(std::move(*own));
  if (has_head(root)) add(GitPaths{std::string(root), std::string(root)});
  return list;
}

// Climbs to the nearest existing ancestor, resolves that and puts the missing names back. If only
// "/w/a" exists and is really "/d/a", "/w/a/b/c" gives "/d/a/b/c" with missing {"b", "c"}. A link
// with no target counts as existing, so realpath fails on it and the error is returned.
Expected<RealPath> resolve_real(std::string_view p) {
  std::string existing(p);
  std::vector<std::string> missing;
  while (!exists_no_follow(existing)) {
    std::string up = node_path::dirname(existing);
    if (up == existing) break;
    missing.push_back(node_path::basename(existing));
    existing = std::move(up);
  }
  std::reverse(missing.begin(), missing.end());
  auto canonical = fs_io::realpath(existing);
  if (!canonical) return unexpected(node_error::format(canonical.error(), "realpath", existing));
  const std::string sanitized = utf::sanitize_utf8(*canonical);
  std::vector<std::string_view> parts{sanitized};
  parts.insert(parts.end(), missing.begin(), missing.end());
  // `parts` holds views into `missing`, so the join has to come before the move, as the
  // left-to-right order of the braces ensures.
  return RealPath{node_path::join(parts), std::move(missing)};
}

bool denied_under(std::string_view p, std::string_view d, bool is_delete) {
  const auto under = [](std::string_view path, std::string_view dir) {
    return path.size() > dir.size() && fs_io::inside(path, dir);
  };
  if (p == d || p == node_path::join({d, "config"}) || p == node_path::join({d, "commondir"}) ||
      p == node_path::join({d, "config.worktree"}))
    return true;
  const std::string hooks = node_path::join({d, "hooks"});
  if (p == hooks || under(p, hooks)) return true;
  if (under(p, d)) {
    // A file system may fold more than ASCII: the Kelvin sign U+212A can stand for the k in
    // "hooks". A first component with a byte of 0x80 or above is therefore refused outright.
    std::string_view first = p.substr(d.size() + 1);
    first = first.substr(0, first.find('/'));
    if (std::any_of(first.begin(), first.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return true;
  }
  // Deleting a directory above `d` would take `d` with it.
  return is_delete && (d == p || under(d, p));
}

Expected<std::monostate> assert_git_path_allowed(const GitGuard& guard, std::string_view target,
                                                 std::optional<std::string_view> shown, bool is_delete) {
  auto resolved = resolve_real(target);
  if (!resolved) return unexpected(std::move(resolved.error()));
  auto parent = resolve_real(node_path::dirname(target));
  if (!parent) return unexpected(std::move(parent.error()));
  // For a link "/w/x" to "/w/y/config", the first form is "/w/y/config" and the second "/w/x". A
  // write may reach the one, a delete removes the other, so both must pass.
  const std::string a_path = resolved->path;
  const std::string b_path = node_path::join({parent->path, node_path::basename(target)});
  const std::string a = ascii_lower(a_path);
  const std::string b = ascii_lower(b_path);
  const std::string root = ascii_lower(guard.root);
  const auto refuse = [&] {
    return Expected<std::monostate>(unexpected(std::string(kProtectedText) + (shown ? std::string(*shown) : "undefined")));
  };

  if (has_git_component(node_path::relative(root, a)) || has_git_component(node_path::relative(root, b))) return refuse();
  if (is_delete) {
    if (is_head(node_path::basename(b)) || !delete_walk_allowed(b_path)) return refuse();
  } else if (std::any_of(resolved->missing.begin(), resolved->missing.end(), is_head)) {
    // A write may not create a component named HEAD, since has_head would then see a Git directory
    // there.
    return refuse();
  }
  std::vector<std::string> denied;
  for (const auto& pair : guard.protected_dirs) {
    if (pair.git_dir != pair.common_dir) {
      // The two differ when a Git directory keeps its shared data elsewhere; the folder
      // "worktrees" in the shared part is then refused too, though not what lies below it by this
      // test.
      const std::string worktrees = ascii_lower(node_path::join({pair.common_dir, "worktrees"}));
      if (a == worktrees || b == worktrees) return refuse();
    }
    denied.push_back(ascii_lower(pair.git_dir));
    denied.push_back(ascii_lower(pair.common_dir));
  }
  // Passes the forms with their case kept, as the disk is searched for HEAD; `a` and `b` serve for
  // comparing only.
  add_head_dirs(a_path, guard.root, denied);
  add_head_dirs(b_path, guard.root, denied);
  for (const auto& d : denied)
    if (denied_under(a, d, is_delete) || denied_under(b, d, is_delete)) return refuse();
  return std::monostate{};
}

}  // namespace qvn::git_trust
