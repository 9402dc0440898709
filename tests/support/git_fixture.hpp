#pragma once
// Real git repositories for tests: git runs with a fixed identity and without the machine's own
// configuration. Put them in the system's temporary folder (test::TempDir()), not below the build
// folder: that lies in a checkout, and git would find the checkout's repository above a folder
// that is meant to have none. The probe profile shows the temporary folder read-only, as it is.

#include <filesystem>
#include <string>

namespace qvn::test {

// Runs `git -C dir ARGS` (args as shell words) with home as HOME and no system configuration.
// Fails the current test when git fails.
void run_git(const std::filesystem::path& dir, const std::string& args, const std::filesystem::path& home);

// A repository at dir (created when missing) with one commit.
void make_repo(const std::filesystem::path& dir, const std::filesystem::path& home);

}  // namespace qvn::test
