/*
 * Tests how the search path for commands is put together. The host pairs name the login shell and
 * the host PATH, probes capture what a program prints, and the merge joins these answers with
 * fixed folders. A probe that fails counts as no answer, and the merge goes on without it.
 */
#include "core/exec/exec_path.hpp"

#include <gtest/gtest.h>

#include "support/run_async.hpp"

namespace qvn {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(ExecPath, EnvGetAndLoginShell) {
  // The first pair of a name wins here, unlike in build_exec_env, where the last does. An empty
  // SHELL counts as unset.
  const EnvPairs pairs = {{"path", "/lower"}, {"PATH", "/first"}, {"PATH", "/second"}, {"SHELL", ""}};
  EXPECT_EQ(exec_path::env_get(pairs, "PATH"), Opt("/first"));
  EXPECT_EQ(exec_path::env_get(pairs, "Path"), nullopt);
  EXPECT_EQ(exec_path::login_shell(pairs), "/bin/zsh");
  EXPECT_EQ(exec_path::login_shell({}), "/bin/zsh");
  EXPECT_EQ(exec_path::login_shell({{"SHELL", "/bin/bash"}, {"SHELL", "/bin/fish"}}), "/bin/bash");
}

TEST(ExecPath, AbsPathEntries) {
  struct Case {
    Opt path;
    std::uint8_t platform;
    std::string expected;
  };
  // On platform 0 relative and empty entries go, since their meaning would change with the current
  // folder; if none are left, /usr/bin:/bin stands in. Platform 2 keeps the text as it is.
  const Case cases[] = {
      {"bin:/usr/bin::/bin", 0, "/usr/bin:/bin"},
      {"./bin:node_modules/.bin", 0, "/usr/bin:/bin"},
      {"", 0, "/usr/bin:/bin"},
      {nullopt, 0, "/usr/bin:/bin"},
      {"/opt/x:/usr/bin:/opt/x", 0, "/opt/x:/usr/bin:/opt/x"},  // no de-duplication here
      {"C:\\bin;rel", 2, "C:\\bin;rel"},
      {nullopt, 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_path::abs_path_entries(c.path, c.platform), c.expected);
}

TEST(ExecPath, MergeExecPath) {
  const std::string home_entries = "/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.local/share/mise/shims";
  struct Case {
    const char* what;
    Opt login;
    Opt host;
    std::string home;
    Opt mise;
    std::string expected;
  };
  // The order is mise, login shell, host, fixed folders, and a folder stays where it first
  // appears: /a from mise is not repeated for the login shell. The host entry " /x" goes because
  // its leading space makes it relative.
  const Case cases[] = {
      {"login trimmed, host after it, fixed entries last", "  /a:/b\n", "/b:/c", "/home/u", nullopt,
       "/a:/b:/c:" + home_entries},
      {"mise folders first, each kept once at its first place", "/a:/b", "/c", "/home/u", "/m1\n/m2:/a\n",
       "/m1:/m2:/a:/b:/c:" + home_entries},
      {"relative and empty entries dropped; host entries not trimmed", "rel::/a", " /x:/a:/usr/local/bin", "/home/u",
       nullopt, "/a:/usr/local/bin:/opt/homebrew/bin:/home/u/.local/bin:/home/u/.local/share/mise/shims"},
      {"no probe answered", nullopt, nullopt, "/home/u", nullopt, home_entries},
      {"home joined the node way", nullopt, nullopt, "/home/u/../v/", nullopt,
       "/opt/homebrew/bin:/usr/local/bin:/home/v/.local/bin:/home/v/.local/share/mise/shims"},
      {"unicode white space around the login output", "\xE3\x80\x80/a\xC2\xA0", nullopt, "/home/u", nullopt,
       "/a:" + home_entries},
      {"empty mise output still merges", "/a", nullopt, "/home/u", "", "/a:" + home_entries},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_path::merge_exec_path(c.login, c.host, c.home, c.mise), c.expected) << c.what;
  }
}

TEST(ExecPath, ProbeAndRunOk) {
  // The read would hang on an open terminal, but with null input it ends at once. The text on
  // standard error must not show up in the result.
  const ProcSpec job = exec_path::probe("sh", {"-c", "echo -n ok; echo err >&2; read x; exit ${CODE:-0}"}, "/",
                                         {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(job.timeout_ms, 5000u);
  EXPECT_EQ(job.max_output, 1048576u);
  EXPECT_TRUE(job.null_stdin);
  EXPECT_TRUE(job.null_stderr);
  EXPECT_EQ(test::run_async(exec_path::run_ok(job)), Opt("ok"));

  ProcSpec failing = job;
  // The script still prints "ok" before it exits with 4, so output from a failed run is thrown
  // away.
  failing.env["CODE"] = "4";
  EXPECT_EQ(test::run_async(exec_path::run_ok(failing)), nullopt);
  ProcSpec missing = job;
  missing.program = "qvn-missing-shell";
  EXPECT_EQ(test::run_async(exec_path::run_ok(missing)), nullopt);
}

}  // namespace
}  // namespace qvn
