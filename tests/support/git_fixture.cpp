/*
 * Builds small repositories for tests by running the git command line through the shell, apart
 * from the user's own git configuration.
 */
#include "git_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qvn::test {

namespace fs = std::filesystem;

void run_git(const fs::path& dir, const std::string& args, const fs::path& home) {
  // `env -i` keeps variables such as GIT_DIR from leaking in. The paths stand in single quotes and
  // must not contain one; `args` is split by the shell.
  const std::string cmd = "env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 HOME='" + home.string() +
                          "' git -c init.defaultBranch=main -c user.name=Test -c user.email=test@example.invalid"
                          " -c protocol.file.allow=always -C '" +
                          dir.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void make_repo(const fs::path& dir, const fs::path& home) {
  fs::create_directories(dir);
  run_git(dir, "init -q", home);
  // An empty commit is enough to make HEAD resolve to a real commit on `main`.
  run_git(dir, "commit -q --allow-empty -m init", home);
}

}  // namespace qvn::test
