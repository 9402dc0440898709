#include "core/exec/worktree_status.hpp"

#include <algorithm>
#include <array>

namespace qvn::worktree_status {

namespace {

constexpr std::array<std::string_view, 7> kRegenerable = {
    "node_modules", ".venv", "venv", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache"};

// Whether an ignored path lies in (or is) a regenerable directory. A path ending in "/" names a
// directory, so all its components count; otherwise the last component is a file name and does not.
bool regenerable(std::string_view path) {
  const bool directory = !path.empty() && path.back() == '/';
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos && !directory) return false;  // the file name
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (std::find(kRegenerable.begin(), kRegenerable.end(), component) != kRegenerable.end()) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

int remove_verdict(std::string_view status) {
  bool ignored_seen = false;
  std::size_t start = 0;
  while (start < status.size()) {
    const std::size_t end = std::min(status.find('\0', start), status.size());
    const std::string_view record = status.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    if (!record.starts_with("!! ")) return kDirty;
    if (!regenerable(record.substr(3))) ignored_seen = true;
  }
  return ignored_seen ? kIgnoredOnly : kRemovable;
}

}  // namespace qvn::worktree_status
