/*
 * Checks how a NUL-separated git status listing is reduced to one of three verdicts on removing a
 * worktree: removable, only ignored files left, or dirty. The records are literal strings, so no
 * repository is needed.
 */
#include "core/exec/worktree_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvn {
namespace {

using namespace std::string_literals;

TEST(WorktreeStatus, RemoveVerdictOfStatusRecords) {
  const struct {
    // The s suffix keeps the NUL bytes; built from a plain literal, the string would end at the
    // first one and lose the later records.
    std::string status;
    int verdict;
  } cases[] = {
      {""s, worktree_status::kRemovable},
      {"\0\0"s, worktree_status::kRemovable},
      {"!! .venv/\0"s, worktree_status::kRemovable},
      {"!! node_modules/left-pad/index.js\0!! pkg/__pycache__/m.pyc\0"s, worktree_status::kRemovable},
      {"!! build/out.log\0"s, worktree_status::kIgnoredOnly},
      {"!! node_modules\0"s, worktree_status::kIgnoredOnly},  // a file of that name, not the folder
      {"!! dist/\0"s, worktree_status::kIgnoredOnly},
      {"!! node_modules/x\0!! top.log\0"s, worktree_status::kIgnoredOnly},
      {"!! a.log\0?? new.txt\0"s, worktree_status::kDirty},
      {" M tracked.txt\0"s, worktree_status::kDirty},
      {"!!\0"s, worktree_status::kDirty},
      {"!!x.log\0"s, worktree_status::kDirty},
      {"!! node_modules/\0R  new\0old\0"s, worktree_status::kDirty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worktree_status::remove_verdict(c.status), c.verdict) << c.status;
  }
}

}  // namespace
}  // namespace qvn
