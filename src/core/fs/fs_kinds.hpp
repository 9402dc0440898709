#pragma once
// The file tools behind the request kinds read, write, list, listAll, delete and folders, and
// the working-folder check. Each is a blocking call (the dispatcher runs it inside the folder's
// file-system gate) that confines its path to the base folder and returns a value or one error
// text worded like Node.js's file-system module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "core/fs/folder.hpp"
#include "core/fs/git_guard.hpp"

namespace qvn {

// One directory entry: its name (invalid UTF-8 replaced by U+FFFD) and its own type; a link is
// never a directory or a file here, whatever it points to.
struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  bool is_file = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// An entry as listed: `entry.name` repaired for showing, `raw` the name that opens it.
struct ListedEntry {
  Entry entry;
  std::string raw;
};

// Paths relative to the base, and whether the list was cut at its limit.
struct PathList {
  std::vector<std::string> entries;
  bool truncated = false;
  friend bool operator==(const PathList&, const PathList&) = default;
};

namespace fs_kinds {

inline constexpr std::size_t kListAllLimit = 1000;
inline constexpr std::size_t kFoldersLimit = 200;
// Larger files are refused before reading: their text would not fit a result the session can carry.
inline constexpr std::size_t kReadLimit = 8 * 1024 * 1024;

inline constexpr std::string_view kNoFolderText = "실행 폴더가 존재하지 않습니다: ";
inline constexpr std::string_view kRootDeleteText = "연결 폴더 루트는 삭제할 수 없습니다";
inline constexpr std::string_view kTooLargeText = "8 MiB보다 큰 파일은 읽을 수 없습니다: ";

// The request's working folder: the root itself without `folder`, else `folder` resolved inside
// the root, which must be a directory (links followed). It is opened once, below the root's
// descriptor, and the request's operations work from what was opened.
Expected<Folder> resolve_base(const Folder& root, std::optional<std::string_view> folder);
Expected<std::string> resolve_base(std::string_view root, std::optional<std::string_view> folder);

// The directory's entries sorted by the bytes of their names.
Expected<std::vector<Entry>> read_dir_sorted(std::string_view dir);
// The same for the open directory `dirfd` (not consumed), named `dir` in failures.
Expected<std::vector<ListedEntry>> read_dir_sorted_at(int dirfd, std::string_view dir);

// Every operation below works from the base's descriptor; the overloads taking a path text hold
// the folder open for the one call.

// The file's text (invalid UTF-8 replaced). Only regular files of at most kReadLimit bytes.
Expected<std::string> read(const Folder& base, std::optional<std::string_view> path);
Expected<std::string> read(std::string_view base, std::optional<std::string_view> path);

// Writes the decoded base64 content (none: an empty file), creating the missing parent
// folders. The old contents survive a failed write.
Expected<std::monostate> write(const Folder& base, std::optional<std::string_view> path,
                               std::optional<std::string_view> content_b64, const GitGuard& guard);
Expected<std::monostate> write(std::string_view base, std::optional<std::string_view> path,
                               std::optional<std::string_view> content_b64, const GitGuard& guard);

// Entry names in byte order, directories with a trailing "/" (links to directories without).
Expected<std::vector<std::string>> list(const Folder& base, std::optional<std::string_view> path);
Expected<std::vector<std::string>> list(std::string_view base, std::optional<std::string_view> path);

// The files of the tree below the base, depth first in name order, links neither listed nor
// followed. The walk stops at the kListAllLimit-th file; `truncated` then says that it stopped
// there (files may have been left out).
Expected<PathList> list_all(const Folder& base);
Expected<PathList> list_all(std::string_view base);

// Removes the entry (a directory with everything below it; a link itself, never its target).
// A missing entry is a success; the base itself is refused. ("delete" is the request kind.)
Expected<std::monostate> delete_path(const Folder& base, std::optional<std::string_view> path,
                                     const GitGuard& guard);
Expected<std::monostate> delete_path(std::string_view base, std::optional<std::string_view> path,
                                     const GitGuard& guard);

// The folders (not links, not names beginning with ".") directly in the directory, as paths
// relative to the base; at most kFoldersLimit, `truncated` when more qualified.
Expected<PathList> folders(const Folder& base, std::optional<std::string_view> path);
Expected<PathList> folders(std::string_view base, std::optional<std::string_view> path);

}  // namespace fs_kinds
}  // namespace qvn
