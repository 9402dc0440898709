#pragma once
// Where a repository keeps its metadata, as the file tools' guard and the commands both see it.

#include <string>

namespace qvn {

// A git directory and its common directory (the same except in a linked worktree), as real paths.
struct GitPaths {
  std::string git_dir;
  std::string common_dir;
  friend bool operator==(const GitPaths&, const GitPaths&) = default;
};

}  // namespace qvn
