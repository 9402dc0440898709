/*
 * Checks how a project folder is matched to npm, pytest, go or none, in three layers. The marker
 * tests look only at files and folders. The Detect tests add a tool folder and a file system gate,
 * and watch whether python3 is started: npm is decided first, then pytest, which needs a python
 * that can import it, then go. The route tests send the same question through a BridgeCore and
 * compare the whole JSON answer.
 */
#include "core/exec/test_runner.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/exec/exec_state.hpp"
#include "core/fs/timed_fs.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_fixture.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

// One thing in a fixture folder: a file with its content, a folder, or a link to a target.
struct Item {
  enum Kind { File, Dir, Link } kind;
  std::string path;
  std::string content;  // a file's text or a link's target
};
Item file(std::string path, std::string content = "") { return {Item::File, std::move(path), std::move(content)}; }
Item dir(std::string path) { return {Item::Dir, std::move(path), ""}; }
Item link(std::string path, std::string target) { return {Item::Link, std::move(path), std::move(target)}; }

// Items are created in the order given. A link's target is stored as written, so a relative one is
// resolved from the folder holding the link, and it may name something that does not exist.
void lay_out(const test::TempDir& root, const std::vector<Item>& items) {
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::File: root.write(item.path, item.content); break;
      case Item::Dir: fs::create_directories(root / item.path); break;
      case Item::Link: fs::create_symlink(item.content, root / item.path); break;
    }
  }
}

std::string package(std::string_view test_script) {
  return Value{{"name", "x"}, {"scripts", {{"test", test_script}}}}.dump();
}

TEST(TestRunnerMarkers, FollowTheMarkerFileRules) {
  using M = test_runner::Markers;
  const std::string npm_default = "echo \"Error: no test specified\" && exit 1";
  struct Case {
    const char* name;
    std::vector<Item> items;
    // The flags stand for npm, pytest and go in that order; those left out are false, so {false,
    // true} means pytest alone.
    M expected;
  };
  // A test script counts for npm when node_modules exists or when it starts with node as a whole
  // word: node.exe passes, nodemon and node_x do not. A link is refused for package.json and
  // pyproject.toml, which are read, but followed for node_modules and tests, where a folder is
  // asked for. The oversized pyproject.toml is 26 bytes above kConfigMax, so its marker does not
  // count although it comes first.
  const std::vector<Case> cases = {
      {"empty folder", {}, {}},
      {"jest with installed dependencies", {file("package.json", package("jest")), dir("node_modules")}, {true}},
      {"jest without node_modules", {file("package.json", package("jest"))}, {}},
      {"node --test needs no dependencies", {file("package.json", package("node --test"))}, {true}},
      {"node alone", {file("package.json", package("node"))}, {true}},
      {"node followed by a dot", {file("package.json", package("node.exe t"))}, {true}},
      {"nodemon is not node", {file("package.json", package("nodemon"))}, {}},
      {"node_x is not node", {file("package.json", package("node_x"))}, {}},
      {"npm's default script", {file("package.json", package(npm_default)), dir("node_modules")}, {}},
      {"empty script", {file("package.json", package("")), dir("node_modules")}, {}},
      {"no scripts", {file("package.json", R"({"name":"x"})"), dir("node_modules")}, {}},
      {"test is not a string", {file("package.json", R"({"scripts":{"test":5}})"), dir("node_modules")}, {}},
      {"scripts is an array", {file("package.json", R"({"scripts":["jest"]})"), dir("node_modules")}, {}},
      {"top level is an array", {file("package.json", R"([{"scripts":{"test":"jest"}}])"), dir("node_modules")}, {}},
      {"invalid JSON", {file("package.json", R"({"scripts":{"test":"jest"},})"), dir("node_modules")}, {}},
      {"a byte-order mark is invalid JSON", {file("package.json", "\xEF\xBB\xBF" + package("node t.js"))}, {}},
      {"the last of repeated keys wins",
       {file("package.json", R"({"scripts":{"test":"jest"},"scripts":{"test":"node t.js"}})")}, {true}},
      {"a number past the double range is Infinity, not invalid JSON",
       {file("package.json", R"({"version-code":1e400,"scripts":{"test":"node t.js"}})")}, {true}},
      {"package.json as a link", {file("real.json", package("node t.js")), link("package.json", "real.json")}, {}},
      {"node_modules through a link", {file("package.json", package("jest")), dir("deps"), link("node_modules", "deps")},
       {true}},
      {"node_modules as a broken link", {file("package.json", package("jest")), link("node_modules", "gone")}, {}},
      {"pytest.ini", {file("pytest.ini")}, {false, true}},
      {"conftest.py", {file("conftest.py")}, {false, true}},
      {"pyproject with pytest settings", {file("pyproject.toml", "[tool.pytest.ini_options]\n")}, {false, true}},
      {"pyproject without", {file("pyproject.toml", "[tool.black]\n")}, {}},
      {"pyproject as a link", {file("p.toml", "[tool.pytest.ini_options]\n"), link("pyproject.toml", "p.toml")}, {}},
      {"pyproject over the size limit",
       {file("pyproject.toml", "[tool.pytest.ini_options]\n" + std::string(test_runner::kConfigMax, '#'))}, {}},
      {"setup.cfg with pytest settings", {file("setup.cfg", "[tool:pytest]\n")}, {false, true}},
      {"setup.cfg with pytest in another form", {file("setup.cfg", "[tool.pytest]\n")}, {}},
      {"a tests folder", {dir("tests")}, {false, true}},
      {"a tests file", {file("tests")}, {}},
      {"a tests link to a folder", {dir("t"), link("tests", "t")}, {false, true}},
      {"test_app.py", {file("test_app.py")}, {false, true}},
      {"test_.py", {file("test_.py")}, {false, true}},
      {"a test_ folder ending in .py", {dir("test_x.py")}, {false, true}},
      {"app_test.py", {file("app_test.py")}, {}},
      {"test_app.pyc", {file("test_app.pyc")}, {}},
      {"test_py", {file("test_py")}, {}},
      {"a line break in the name", {file("test_a\nb.py")}, {}},
      {"a line separator in the name", {file("test_a\u2028b.py")}, {}},
      {"go.mod", {file("go.mod", "module x\n")}, {false, false, true}},
      {"all three", {file("package.json", package("jest")), dir("node_modules"), file("pytest.ini"), file("go.mod")},
       {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    lay_out(root, c.items);
    EXPECT_EQ(test_runner::markers(root.str()), c.expected);
  }
  EXPECT_EQ(test_runner::markers("/nonexistent/folder"), M{});
}

TEST(TestRunnerMarkers, PytestMarkerIsAPlainTextSearch) {
  test::TempDir root;
  root.write("setup.cfg", "# see [tool:pytest] below\n");
  EXPECT_TRUE(test_runner::has_pytest_marker(root.str(), "setup.cfg", "tool:pytest"));
  // The dot stands for itself. Read as a pattern it would match the colon, and the setting would
  // be found wrongly.
  EXPECT_FALSE(test_runner::has_pytest_marker(root.str(), "setup.cfg", "tool.pytest"));
  EXPECT_FALSE(test_runner::has_pytest_marker(root.str(), "missing.cfg", "tool:pytest"));
}

// A project folder, a folder of stand-in tools, and a gate to detect with.
class Detect : public ::testing::Test {
 protected:
  // A python3 on `bin` that runs the system's one; with_pytest false hides pytest from it.
  void add_python(bool with_pytest) {
    const std::string python = test::system_python();
    ASSERT_FALSE(python.empty()) << "python3 is missing (scripts/install-deps)";
    // Without site packages and with no user folder, pytest cannot be found.
    const std::string hide = with_pytest ? "" : "HOME=/nonexistent ";
    // The script leaves a line in runs before it hands over to python, so a start is recorded even
    // when the import fails. exec makes python's exit status the script's own.
    test::write_script(bin / "python3", "echo run >> '" + runs.string() + "'\n" + hide + "exec " + python +
                                            (with_pytest ? "" : " -S") + " \"$@\"");
  }
  // This go fails when started, so an answer of go shows that finding it on the tool path is
  // enough.
  void add_go() { test::write_script(bin / "go", "exit 1"); }
  // The record is not cleared between calls, so it can prove that python stayed idle only if
  // nothing started it earlier in the same test.
  bool python_ran() const { return fs::exists(runs); }

  Expected<std::string> detect(ToolSandbox sandbox = ToolSandboxOff{}, std::string launcher = tool_env::launcher_path()) {
    return io.run(test_runner::detect(project.str(), test::tools_on(bin.string(), std::move(sandbox), launcher), gate));
  }

  test::TempDir project;
  test::TempDir tools;
  fs::path bin = tools / "bin";
  fs::path runs = tools / "runs";
  test::IoRunner io;
  BlockingPool pool;
  FsGate gate{pool, 4, 15000};
};

TEST_F(Detect, NpmWinsWithoutStartingAnything) {
  add_python(true);
  add_go();
  // All three runners are marked and could be used here, so the answer shows the order of
  // preference.
  lay_out(project, {file("package.json", package("jest")), dir("node_modules"), file("pytest.ini"), file("go.mod")});
  EXPECT_EQ(detect(), Expected<std::string>("npm"));
  EXPECT_FALSE(python_ran());
}

TEST_F(Detect, EmptyFolderIsNoneWithoutStartingAnything) {
  add_python(true);
  add_go();
  EXPECT_EQ(detect(), Expected<std::string>("none"));
  EXPECT_FALSE(python_ran());
}

TEST_F(Detect, PytestOnlyWhenPythonCanImportIt) {
  lay_out(project, {file("test_app.py", "def test_ok():\n    assert True\n")});
  add_python(true);
  EXPECT_EQ(detect(), Expected<std::string>("pytest"));
  EXPECT_TRUE(python_ran());

  // The marker file is unchanged; only python now lacks pytest. The failed import is no error and
  // detection goes on to go, which needs both its program and go.mod.
  add_python(false);
  EXPECT_EQ(detect(), Expected<std::string>("none"));
  add_go();
  EXPECT_EQ(detect(), Expected<std::string>("none"));  // no go.mod
  project.write("go.mod", "module x\n");
  EXPECT_EQ(detect(), Expected<std::string>("go"));
}

TEST_F(Detect, PytestMarkersWithoutPythonFallBackToGo) {
  lay_out(project, {dir("tests"), file("go.mod", "module x\n")});
  EXPECT_EQ(detect(), Expected<std::string>("none"));  // neither python3 nor go
  add_go();
  EXPECT_EQ(detect(), Expected<std::string>("go"));
}

TEST_F(Detect, GoNeedsGoOnTheToolPath) {
  project.write("go.mod", "module x\n");
  EXPECT_EQ(detect(), Expected<std::string>("none"));
  add_go();
  EXPECT_EQ(detect(), Expected<std::string>("go"));
  EXPECT_FALSE(python_ran());
}

TEST_F(Detect, MissingToolProfileRefusesOnlyThePythonProbe) {
  add_python(true);
  add_go();
  project.write("pytest.ini", "");
  // A missing profile is an error, not the answer none, because the probe would otherwise run a
  // program without its sandbox. The check of python_ran confirms that the refusal comes before
  // the start.
  EXPECT_EQ(detect(ToolSandboxFailed{}), Expected<std::string>(unexpected(std::string(tool_env::kProfileRefusal))));
  EXPECT_FALSE(python_ran());

  // These two folders are answered from files and the tool path, so no program is started and the
  // failed profile does not matter.
  test::TempDir npm_project;
  lay_out(npm_project, {file("package.json", package("node --test"))});
  EXPECT_EQ(io.run(test_runner::detect(npm_project.str(), test::tools_on(bin.string(), ToolSandboxFailed{}), gate)),
            Expected<std::string>("npm"));
  test::TempDir go_project;
  go_project.write("go.mod", "module x\n");
  EXPECT_EQ(io.run(test_runner::detect(go_project.str(), test::tools_on(bin.string(), ToolSandboxFailed{}), gate)),
            Expected<std::string>("go"));
}

TEST_F(Detect, ProbeRunsInsideTheToolProfile) {
  add_python(true);
  project.write("conftest.py", "");
  const fs::path launcher = tools / "launcher";
  test::write_passthrough_launcher(launcher);
  EXPECT_EQ(detect(ToolSandboxProfile{"(version 1)"}, launcher.string()), Expected<std::string>("pytest"));

  // A launcher that cannot start the program refuses the request.
  test::write_script(launcher, "echo \"sandbox-exec: execvp() of '$3' failed: No such file\" >&2\nexit 71");
  EXPECT_EQ(detect(ToolSandboxProfile{"(version 1)"}, launcher.string()),
            Expected<std::string>(unexpected(tool_env::spawn_refused("python3"))));
}

TEST_F(Detect, GateTimeoutFailsTheRequest) {
  // Even the first look into the folder waits out the limit of 20. The result is an error naming
  // that limit, since none would claim that the folder had been checked.
  FsGate closed_gate{pool, 0, 20};  // no permit ever: every step times out
  EXPECT_EQ(io.run(test_runner::detect(project.str(), test::tools_on(bin.string()), closed_gate)),
            Expected<std::string>(unexpected(timed_fs::timeout_message(test_runner::kGateLabel, 20))));
}

// The request through a folder's core: confined path, execution state, result shape.
class TestRunnerRoute : public ::testing::Test {
 protected:
  BridgeCore core(bool sandbox) {
    auto made = BridgeCore::create({folder.str()}, pool);
    EXPECT_TRUE(made) << made.error();
    ExecHost host;
    // PATH and SHELL point into the tools folder, where these tests create nothing, so the
    // machine's own settings for them stay out of the answer.
    host.env = {{"PATH", (tools / "bin").string()}, {"SHELL", (tools / "no-shell").string()}};
    host.home = tools.str();
    host.sandbox = sandbox;
    return std::move(*made).with_exec_host(std::move(host));
  }
  // The answer is turned back into JSON, so the comparisons also fail on an unexpected field such
  // as exitCode.
  Value dispatch(const BridgeCore& c, const Value& fields) {
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    return io.run(c.dispatch(msg)).to_json();
  }

  test::TempDir folder;
  test::TempDir tools;
  test::IoRunner io;
  BlockingPool pool;
};

TEST_F(TestRunnerRoute, AnswersForTheRequestedFolder) {
  folder.write("web/package.json", package("node --test"));
  folder.write("py/pytest.ini", "");
  const BridgeCore c = core(false);
  // A request may name the folder as path or as folder. Without either, the scope folder itself is
  // checked, and the markers inside web and py do not count for it. A path leading out of the
  // scope is refused with an error that repeats it as it was sent.
  EXPECT_EQ(dispatch(c, {{"kind", "test_runner"}, {"path", "web"}}), (Value{{"ok", true}, {"testRunner", "npm"}}));
  EXPECT_EQ(dispatch(c, {{"kind", "test_runner"}, {"folder", "web"}}), (Value{{"ok", true}, {"testRunner", "npm"}}));
  EXPECT_EQ(dispatch(c, {{"kind", "test_runner"}}), (Value{{"ok", true}, {"testRunner", "none"}}));
  EXPECT_EQ(dispatch(c, {{"kind", "test_runner"}, {"path", "../elsewhere"}}),
            (Value{{"ok", false}, {"error", "폴더 스코프 밖 경로 거부: ../elsewhere"}}));
}

TEST_F(TestRunnerRoute, SandboxWithoutToolProfileRefusesPytestWithExitCode126) {
  folder.write("pytest.ini", "");
  const BridgeCore c = core(true);
  // Unlike the refused path above, this error carries an exit code: 126, the shell's status for a
  // command that was found but could not be run.
  EXPECT_EQ(dispatch(c, {{"kind", "test_runner"}}),
            (Value{{"ok", false}, {"error", tool_env::kProfileRefusal}, {"exitCode", 126}}));
}

}  // namespace
}  // namespace qvn
