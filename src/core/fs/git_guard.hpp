#pragma once
// Protected git paths: which git directories of a connected folder are protected (their hooks,
// configuration and structural files are never written by tools), and the check every file
// write, save, delete or download placement into the folder passes first. The file helpers
// here also serve the git-trust decisions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "core/fs/git_paths.hpp"

namespace qvn {

// The folder's real path and its protected git directories (empty when the folder's execution
// state has none).
struct GitGuard {
  std::string root;
  std::vector<GitPaths> protected_dirs;
  friend bool operator==(const GitGuard&, const GitGuard&) = default;
};

namespace git_trust {

inline constexpr std::string_view kProtectedText = "git 디렉터리 보호 경로는 쓰거나 지울 수 없습니다: ";
// Gitfiles and back-link files are read only up to this size.
inline constexpr std::size_t kGitfileMax = 4096;

// Real path of p (links resolved, invalid UTF-8 replaced), or nullopt.
std::optional<std::string> real(std::string_view p);
// The contents of p (invalid UTF-8 replaced) when p itself, not following a link, is a regular
// file of at most `max` bytes; else nullopt.
std::optional<std::string> read_regular_file(std::string_view p, std::size_t max);
// The real path of the git directory a ".git" file at p points to, or nullopt.
std::optional<std::string> gitfile_target(std::string_view p);
// The folder's own ".git" directory (or the directory its gitfile names, when that lies inside
// the folder), or nullopt.
std::optional<GitPaths> root_git_dir(std::string_view root);
// The protected list: the trusted pair, the folder's own git directory, and the folder itself
// when it looks like a git directory (it has a HEAD), without repeats.
std::vector<GitPaths> protected_git_dirs(const std::optional<GitPaths>& trusted, std::string_view root);

// p with its longest existing ancestor replaced by that ancestor's real path, and the names
// below it that do not exist yet.
struct RealPath {
  std::string path;
  std::vector<std::string> missing;
  friend bool operator==(const RealPath&, const RealPath&) = default;
};
// Or the Node-style "realpath" text when the existing ancestor has no real path.
Expected<RealPath> resolve_real(std::string_view p);

// Whether lowercased path p is a protected path of the lowercased git directory d.
bool denied_under(std::string_view p, std::string_view d, bool is_delete);

// Success, or the refusal text (with `shown`, "undefined" when absent) when writing or deleting
// `target` (absolute, inside the folder) would touch a protected git path. Reads the file
// system afresh and fails closed.
Expected<std::monostate> assert_git_path_allowed(const GitGuard& guard, std::string_view target,
                                                 std::optional<std::string_view> shown, bool is_delete);

}  // namespace git_trust
}  // namespace qvn
