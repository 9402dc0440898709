/*
 * Checks which host variables reach a started command. Each row gives build_exec_env name and
 * value pairs, a platform number and extra names, then compares the whole map, so a variable let
 * through by mistake fails just like a missing one. PATH is taken from the argument, whatever the
 * host had.
 */
#include "core/exec/exec_env.hpp"
#include "core/exec/sandbox.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ExecEnv, KeepsOnlyTheAllowListAndSetsPath) {
  struct Case {
    const char* what;
    EnvPairs pairs;
    std::uint8_t platform;
    std::vector<std::string_view> extras;
    Env expected;
  };
  // Platform 0 compares names exactly and platform 2 in any case. On 2 the host's lower-case
  // "path" must go, or it would stand beside the new PATH as a second spelling of one variable. Of
  // two pairs with the same name the last wins, so HOME ends as /second.
  const Case cases[] = {
      {"posix allow-list, LC_ names, host PATH replaced",
       {{"HOME", "/h"}, {"PATH", "/host"}, {"TZ", "UTC"}, {"LC_ALL", "C"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       0,
       {},
       {{"HOME", "/h"}, {"LC_ALL", "C"}, {"PATH", "/given"}, {"TZ", "UTC"}}},
      {"every posix name; LC_ alone counts, LC and lower-case names do not",
       {{"USER", "u"}, {"TERM", "t"}, {"LANG", "l"}, {"SHELL", "s"}, {"TMPDIR", "d"}, {"LOGNAME", "n"},
        {"LANGUAGE", "g"}, {"COLORTERM", "c"}, {"LC_", "x"}, {"LC", "y"}, {"home", "z"}, {"lc_all", "w"}},
       0,
       {},
       {{"COLORTERM", "c"}, {"LANG", "l"}, {"LANGUAGE", "g"}, {"LC_", "x"}, {"LOGNAME", "n"}, {"PATH", "/given"},
        {"SHELL", "s"}, {"TERM", "t"}, {"TMPDIR", "d"}, {"USER", "u"}}},
      {"a later pair of the same name wins",
       {{"HOME", "/first"}, {"HOME", "/second"}},
       0,
       {},
       {{"HOME", "/second"}, {"PATH", "/given"}}},
      {"extra names are exact",
       {{"ZDOTDIR", "/z"}, {"MISE_DATA_DIR", "/m"}, {"mise_data_dir", "/x"}, {"SSH_AUTH_SOCK", "/s"}},
       0,
       {sandbox::kMiseEnvNames.begin(), sandbox::kMiseEnvNames.end()},
       {{"MISE_DATA_DIR", "/m"}, {"PATH", "/given"}, {"ZDOTDIR", "/z"}}},
      {"windows names in any case, kept as written; extras ignored",
       {{"path", "C:\\old"}, {"comspec", "cmd.exe"}, {"ProgramFiles(x86)", "C:\\P"}, {"OS", "Windows_NT"},
        {"HOME", "/h"}, {"ZDOTDIR", "/z"}},
       2,
       {sandbox::kMiseEnvNames.begin(), sandbox::kMiseEnvNames.end()},
       {{"OS", "Windows_NT"}, {"PATH", "/given"}, {"ProgramFiles(x86)", "C:\\P"}, {"comspec", "cmd.exe"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_env::build_exec_env(c.pairs, "/given", c.platform, c.extras), c.expected) << c.what;
  }
}

TEST(ExecEnv, MapIsInByteOrderOfNames) {
  // LC_B and LC_b differ only in case, and upper-case letters have the smaller byte values, so
  // LC_B comes first. A comparison that ignored case would treat the two as one name.
  const Env env = exec_env::build_exec_env({{"TZ", "a"}, {"LC_b", "b"}, {"LC_B", "c"}, {"HOME", "d"}}, "/p", 0);
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LC_B", "LC_b", "PATH", "TZ"}));
}

}  // namespace
}  // namespace qvn
