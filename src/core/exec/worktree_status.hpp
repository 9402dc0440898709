#pragma once
// Whether a task's worktree may be removed, judged from its status listing
// ("status --porcelain --ignored=matching -z"): anything changed or untracked keeps it, ignored
// files keep it too unless they all sit in directories that tools regenerate.

#include <string_view>

namespace qvn::worktree_status {

inline constexpr int kDirty = 0;
inline constexpr int kIgnoredOnly = 1;
inline constexpr int kRemovable = 2;

// kDirty, kIgnoredOnly or kRemovable for the NUL-terminated status records.
int remove_verdict(std::string_view status);

}  // namespace qvn::worktree_status
