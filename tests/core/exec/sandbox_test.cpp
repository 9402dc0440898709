/*
 * Checks how environment folders and links in a real temporary home folder turn into sandbox
 * profiles and their read scope. The ToolLinks fixture builds a home whose tool locations point to
 * allowed and refused places, and its test asks sandbox_profiles for both texts and inspects the
 * roots and literals it returns. Home is passed in through a link there, so the expected paths
 * hold only if the code resolves it. Separate tests cover the mise variables, a missing home and
 * the launcher program.
 */
#include "core/exec/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace qvn::sandbox {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(SandboxTest, MiseEnvDirs) {
  // The result has its own order, not that of the variables: config, data, then shared folders.
  // The empty and relative parts of the list are dropped, and so is the relative XDG_DATA_HOME.
  // The first MISE_DATA_DIR wins and is cleaned, while /opt/c/ keeps its slash.
  const EnvPairs env = {{"MISE_SHARED_INSTALL_DIRS", "/opt/a::rel/b:/opt/c/"},
                        {"XDG_CONFIG_HOME", "/home/u/.config/"},
                        {"XDG_DATA_HOME", "relative"},
                        {"ZDOTDIR", "/home/u/zsh"},
                        {"MISE_DATA_DIR", "/home/u/./mise//data"},
                        {"MISE_DATA_DIR", "/ignored/second"},
                        {"UNRELATED", "/x"}};
  EXPECT_EQ(mise_env_dirs(env), (std::vector<std::string>{"/home/u/.config/mise", "/home/u/mise/data", "/opt/a",
                                                          "/opt/c/"}));
}

TEST(SandboxTest, NoProfilesWithoutARealHome) {
  test::TempDir t;
  EXPECT_EQ(sandbox_profiles(t.str(), std::nullopt, {}, t.str() + "/missing", {}), std::nullopt);
}

// A home folder whose tool locations are links of every kind the gathering must judge.
class ToolLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "tools/nvm");
    fs::create_directories(home / "Documents/fnm");
    fs::create_directories(home / "tools/mise");
    fs::create_directories(home / "tools/other");
    fs::create_directories(home / ".cache");
    fs::create_directories(home / "proj");
    fs::create_directories(outside / "pyenv");
    fs::create_directories(home / "cfg/real");
    fs::create_symlink(home / "tools/nvm", home / ".nvm");
    fs::create_symlink(outside / "pyenv", home / ".pyenv");
    // Links placed where sandboxed commands can write are never followed.
    fs::create_symlink(home / "tools/mise", home / ".cache/mise");
    fs::create_symlink(home / "tools/other", home / "proj/tools-link");
    fs::create_symlink(home / "Documents/fnm", home / ".fnm");
    fs::create_symlink("tools/nvm", home / "hop0");
    for (int i = 1; i <= 9; ++i) fs::create_symlink("hop" + std::to_string(i - 1), home / ("hop" + std::to_string(i)));
    // From .rye the way to tools/nvm takes eleven links: .rye itself, then hop9 down to hop0.
    // Since .nvm leads to the same folder, the test looks for hop in the roots to judge this
    // chain.
    fs::create_symlink(home / "hop9", home / ".rye");
    fs::create_symlink(home / "cfg/real", home / "cfg/link");
    fs::create_directories(home / "cfg/real/mise");
    t.write("home/.gitconfig-work", "");
    fs::create_symlink(home, link_home);
  }

  // The paths below are built from this folder by their initialisers, so it has to be declared
  // before them.
  test::TempDir t;
  fs::path home = t / "home";
  fs::path outside = t / "outside";
  fs::path link_home = t / "home-link";
  std::string root = (home / "proj").string();
};

TEST_F(ToolLinks, OnlySafeLinkTargetsBecomeReadable) {
  const ReadInputs inputs{{link_home.string() + "/.config/mise", link_home.string() + "/cfg/link/mise",
                           (home / "tools/nvm").string(), root + "/tools-link"},
                          {link_home.string() + "/.gitconfig-work", (home / "missing").string()},
                          std::nullopt};
  const auto profiles = sandbox_profiles(root, std::nullopt, {}, link_home.string(), inputs);
  ASSERT_TRUE(profiles);
  const auto& roots = profiles->scope.roots;
  EXPECT_EQ(profiles->scope.home, home.string());
  EXPECT_TRUE(contains(roots, (home / "tools/nvm").string()));       // link inside the home folder
  EXPECT_FALSE(contains(roots, (outside / "pyenv").string()));       // outside: readable anyway
  EXPECT_FALSE(contains(roots, (home / "tools/mise").string()));     // link inside a cache
  EXPECT_FALSE(contains(roots, (home / "tools/other").string()));    // link inside the folder
  EXPECT_FALSE(contains(roots, (home / "Documents/fnm").string()));  // into a privacy folder
  EXPECT_FALSE(contains(roots, (home / "hop0").string()));           // chain longer than 8
  EXPECT_EQ(std::count_if(roots.begin(), roots.end(), [](const std::string& r) { return r.find("hop") != std::string::npos; }), 0);
  // Environment folders are rebased onto the real home; a parent passing through a link is dropped.
  EXPECT_FALSE(contains(roots, (home / "cfg/real/mise").string()));
  EXPECT_FALSE(contains(roots, (home / "cfg/link/mise").string()));
  EXPECT_TRUE(contains(profiles->scope.literals, (home / ".gitconfig-work").string()));
  // The missing file is left out, so the one literal is the rebased .gitconfig-work.
  EXPECT_EQ(profiles->scope.literals.size(), 1u);
  // The allowance belongs to the tool profile alone; the exec text must not mention the folder.
  EXPECT_NE(profiles->tool.find("(subpath \"" + (home / "tools/nvm").string() + "\")"), std::string::npos);
  EXPECT_EQ(profiles->exec.find("tools/nvm"), std::string::npos);
}

TEST(SandboxTest, LauncherIsBesideTheExecutable) {
  const std::string path = launcher_path();
  EXPECT_EQ(path, std::string(QVN_BIN_DIR) + "/qvn-sandbox-exec");
  // The comparison above checks only the text, so access() confirms that the file exists and can
  // be executed.
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

}  // namespace
}  // namespace qvn::sandbox
