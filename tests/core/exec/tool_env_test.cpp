/*
 * Checks how a ToolEnv turns a host environment, a tool path and a sandbox choice into a process
 * to run, and how refusals travel back to the caller. The spec and path tests only compare
 * computed values, while the launcher test starts real shell scripts, since deciding who failed
 * depends on a real exit code and error output. The error text is the link between the two halves:
 * run returns it, and tool_failure later recognises the same text to choose an exit code.
 */
#include "core/exec/tool_env.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

// PATH differs from the tool path used below, so a host PATH leaking into a child would show, and
// GITHUB_TOKEN is here to be missing from the child's environment.
const EnvPairs kHostEnv = {{"HOME", "/home/u"}, {"PATH", "/host/bin"}, {"GITHUB_TOKEN", "secret"}};

// The default launcher is only compared as text; tests that really start a launcher pass their
// own.
ToolEnv tool_env_with(ToolSandbox sandbox, std::string launcher = "/opt/launcher") {
  return ToolEnv{kHostEnv, "/exec/path:/usr/bin:/bin", std::move(sandbox), 0, std::move(launcher)};
}

// A stand-in for the sandbox launcher: drops "-p PROFILE" and runs the rest.
std::string fake_launcher(const test::TempDir& dir) {
  // "shift 2" drops "-p" and the profile, leaving the tool and its arguments. "exec" replaces the
  // shell, so the tool's exit code and error output reach the caller unchanged.
  const auto path = dir.write("fake-launcher", "#!/bin/sh\nshift 2\nexec \"$@\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(ToolEnv, SpecRunsTheToolDirectlyOrUnderTheLauncher) {
  // Of the host's three variables only HOME is carried over as it is; PATH becomes the tool path
  // and the token is dropped.
  const std::map<std::string, std::string> child_env = {{"HOME", "/home/u"}, {"PATH", "/exec/path:/usr/bin:/bin"}};

  const auto direct = tool_env_with(ToolSandboxOff{}).proc_spec("git", {"status", "--short"}, "/repo", 7000);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->program, "git");
  EXPECT_EQ(direct->args, (std::vector<std::string>{"status", "--short"}));
  EXPECT_EQ(direct->cwd, "/repo");
  EXPECT_EQ(direct->env, child_env);
  EXPECT_EQ(direct->timeout_ms, 7000u);
  EXPECT_EQ(direct->max_output, 1048576u);
  EXPECT_FALSE(direct->null_stdin);
  EXPECT_FALSE(direct->null_stderr);

  const auto boxed = tool_env_with(ToolSandboxProfile{"(version 1)"}).proc_spec("git", {"status"}, "/repo", 7000);
  ASSERT_TRUE(boxed);
  EXPECT_EQ(boxed->program, "/opt/launcher");
  // The tool's name moves into the arguments behind the profile, so one tool argument becomes four
  // launcher arguments.
  EXPECT_EQ(boxed->args, (std::vector<std::string>{"-p", "(version 1)", "git", "status"}));
  // The launcher also learns the host's own places (it removes them before the tool starts).
  std::map<std::string, std::string> launcher_env = child_env;
  launcher_env["QVN_SANDBOX_HOST_HOME"] = "/home/u";
  EXPECT_EQ(boxed->env, launcher_env);
}

TEST(ToolEnv, WithoutAProfileNothingRuns) {
  const ToolEnv env = tool_env_with(ToolSandboxFailed{});
  EXPECT_EQ(tool_env::kProfileRefusal.size(), 186u);
  // An empty result means a tool may start. Both an absent sandbox and a ready profile give that,
  // and only the failed state gives a text.
  EXPECT_EQ(env.ensure_profile(), std::string(tool_env::kProfileRefusal));
  EXPECT_EQ(tool_env_with(ToolSandboxOff{}).ensure_profile(), std::nullopt);
  EXPECT_EQ(tool_env_with(ToolSandboxProfile{"p"}).ensure_profile(), std::nullopt);

  // The command would exit with 0 if it were started, so an error here can only come from the
  // refusal made beforehand.
  const auto ran = test::run_async(env.run("/bin/sh", {"-c", "exit 0"}, "/", 1000));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), tool_env::kProfileRefusal);
  EXPECT_EQ(tool_env::tool_failure(ran.error()).exitCode, 126);
  EXPECT_TRUE(test::children_of_self().empty());
}

TEST(ToolEnv, LauncherFailuresBecomeRefusalsAndToolFailuresDoNot) {
  test::TempDir dir;
  const ToolEnv env = tool_env_with(ToolSandboxProfile{"(version 1)"}, fake_launcher(dir));
  struct Case {
    std::string script;
    // When set, the error run must return; when empty, run must succeed and hand back the tool's
    // own output, even though its exit code is not zero.
    std::optional<std::string> refusal;
  };
  // A tool named tsc that runs the script it is given.
  const std::string tsc = dir.write("node_modules/.bin/tsc", "#!/bin/sh\neval \"$1\"\n").string();
  // The fake launcher executes this file, so without the execute bit the scripted exit codes would
  // never be reached.
  std::filesystem::permissions(tsc, std::filesystem::perms::owner_all);
  // Neither sign is enough alone: code 65 with a usage text and code 3 with "sandbox-exec:" both
  // stay tool results. In the third case the background sleep holds the error output open for a
  // second, past the 300 ms limit, although the script has already exited with 71.
  const Case cases[] = {
      {"echo \"sandbox-exec: execvp() of 'tsc' failed: No such file\" >&2; exit 71", tool_env::spawn_refused(tsc)},
      {"echo 'sandbox-exec: bad profile' >&2; exit 65", std::string(tool_env::kProfileRefusal)},
      {"echo 'sandbox-exec: x' >&2; sleep 1 & exit 71", tool_env::spawn_refused(tsc)},  // time-out with code 71
      {"echo 'usage: tool' >&2; exit 65", std::nullopt},
      {"echo 'sandbox-exec:' >&2; exit 3", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto out = test::run_async(env.run(tsc, {c.script}, dir.str(), 300));
    if (c.refusal) {
      ASSERT_FALSE(out) << c.script;
      EXPECT_EQ(out.error(), *c.refusal);
    } else {
      ASSERT_TRUE(out) << c.script;
      EXPECT_FALSE(out->stderr.empty());
    }
  }
  // Only the last part of the path is named, not the folders above it.
  EXPECT_TRUE(tool_env::spawn_refused(tsc).ends_with("(tsc)."));
  EXPECT_EQ(tool_env::spawn_refused(tsc), std::string(tool_env::kSpawnRefusal) + "(tsc).");

  const ToolEnv direct = tool_env_with(ToolSandboxOff{});
  const auto plain = test::run_async(direct.run("/bin/sh", {"-c", "echo 'sandbox-exec: x' >&2; exit 71"}, "/", 5000));
  ASSERT_TRUE(plain);  // without a profile there is no launcher to blame
  EXPECT_EQ(plain->end, ProcEnd{ProcExit{71}});
}

TEST(ToolEnv, ToolFailureCarries126OnlyForSandboxRefusals) {
  const std::string spawn = tool_env::spawn_refused("/x/tsc");
  struct Case {
    std::string text;
    std::optional<std::int32_t> code;
  };
  // The profile refusal must match in full, so one trailing space loses the code. The spawn
  // refusal is matched by its beginning up to and including "(", whatever tool name follows.
  const Case cases[] = {
      {std::string(tool_env::kProfileRefusal), 126},
      {spawn, 126},
      {std::string(tool_env::kSpawnRefusal) + "(", 126},
      {std::string(tool_env::kSpawnRefusal), std::nullopt},
      {std::string(tool_env::kProfileRefusal) + " ", std::nullopt},
      {"diff 실패: fatal: bad revision", std::nullopt},
  };
  for (const Case& c : cases) {
    const BridgeResult r = tool_env::tool_failure(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(r.exitCode, c.code) << c.text;
    BridgeResult bare = BridgeResult::failure(c.text);
    bare.exitCode = r.exitCode;
    EXPECT_EQ(r, bare);  // nothing else is set
  }
}

TEST(ToolEnv, ToolPathFallsBackToTheHostsAbsoluteEntries) {
  struct Case {
    std::string path;
    EnvPairs env;
    std::string expected;
  };
  // A given path wins. Otherwise an empty variable is passed over, relative entries are dropped,
  // and a later PATH adds nothing: "rel:/host" followed by "/second" gives "/host".
  const Case cases[] = {
      {"/given", {{"PATH", "/host"}}, "/given"},
      {"", {{"PATH", "rel:/host"}, {"PATH", "/second"}}, "/host"},
      {"", {{"PATH", ""}, {"Path", "/win:rel"}}, "/win"},
      {"", {{"Path", ""}}, "/usr/bin:/bin"},
      {"", {}, "/usr/bin:/bin"},
  };
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  for (const Case& c : cases) EXPECT_EQ((ToolEnv{c.env, c.path, ToolSandboxOff{}, 0, ""}.tool_path()), c.expected);
}

TEST(ToolEnv, FindOnPathTakesTheFirstExecutableOfAnAbsoluteEntry) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  // A name ending in "/" makes a folder instead of a script. Permissions come last, once the
  // content is written.
  const auto make = [&](const std::string& rel, fs::perms perms) {
    fs::create_directories((dir / rel).parent_path());
    if (rel.ends_with("/")) fs::create_directories(dir / rel);
    else dir.write(rel, "#!/bin/sh\n");
    fs::permissions(dir / rel, perms);
  };
  make("plain/tool", fs::perms::owner_read | fs::perms::owner_write);
  make("exec/tool", fs::perms::owner_all);
  // An execute bit for others alone is enough for the search to accept the file.
  make("other/tool", fs::perms::owner_read | fs::perms::others_exec);
  make("dirs/tool/", fs::perms::owner_all);
  fs::create_symlink("/nonexistent", dir / "dangling");
  fs::create_directories(dir / "dangling-dir");
  fs::create_symlink("/nonexistent", dir / "dangling-dir/tool");

  const std::string d = dir.str();
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  // A folder named "tool" is accepted too, as the third case shows. In the fourth, the relative
  // entries are skipped and plain/tool has no execute bit, so nothing is found.
  const Case cases[] = {
      {d + "/plain:" + d + "/exec", d + "/exec/tool"},
      {d + "/dangling-dir:" + d + "/other", d + "/other/tool"},
      {d + "/dirs:" + d + "/exec", d + "/dirs/tool"},
      {"plain:exec:" + d + "/plain", std::nullopt},
      {d + "/exec/:", d + "/exec/tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((ToolEnv{{}, c.path, ToolSandboxOff{}, 0, ""}.find_on_path("tool")), c.found) << c.path;
  }
  // With no PATH at all, /usr/bin and then /bin.
  EXPECT_EQ((ToolEnv{{}, "", ToolSandboxOff{}, 0, ""}.find_on_path("sh")), "/usr/bin/sh");

  EXPECT_TRUE(tool_env::exists(d + "/plain/tool"));
  EXPECT_TRUE(tool_env::exists(d + "/dirs"));
  // The check follows links, so a link whose target is missing counts as absent.
  EXPECT_FALSE(tool_env::exists(d + "/dangling"));
  EXPECT_FALSE(tool_env::exists(d + "/missing"));
}

}  // namespace
}  // namespace qvn
