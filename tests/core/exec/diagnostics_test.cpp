/*
 * Follows compiler findings from raw tool text to the JSON answer of a request. The first tests
 * call pure functions on strings: the tsc and py_compile parsers, the check for Python runs that
 * gave no verdict, and the caps. The next ones build folder trees to see which compiler belongs to
 * which source file and whether its links stay inside a read scope. The Collect fixtures then run
 * real tools or small shell scripts through an I/O runner, a blocking pool and a file system gate.
 * The last fixture sends requests through BridgeCore, where path confinement and the sandbox
 * switch come into play.
 */
#include "core/exec/diagnostics.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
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

// The parameters follow the order of a printed tsc line, with the code before the message, while
// the braces take message, source and code. These are all strings, so swapping two of them would
// still compile.
Diagnostic tsc_finding(std::string path, std::uint64_t line, std::uint64_t col, std::string severity,
                       std::string code, std::string message) {
  return Diagnostic{std::move(path), line, col, std::move(severity), std::move(message), "tsc", std::move(code)};
}

// Column 1, severity "error" and an absent code are the same for each Python finding expected
// here. The absent code also shows in JSON, where the key is left out.
Diagnostic py_finding(std::string path, std::uint64_t line, std::string message) {
  return Diagnostic{std::move(path), line, 1, "error", std::move(message), "py_compile", std::nullopt};
}

TEST(DiagnosticsParse, TscLines) {
  const std::string long_message(400, 'm');
  struct Case {
    const char* name;
    std::string output;
    std::vector<Diagnostic> expected;
  };
  // Names that tsc prints are joined to the project folder /base/app and then made relative to
  // /base: src/a.ts becomes app/src/a.ts, ../lib/b.ts becomes lib/b.ts, and /elsewhere/c.ts
  // becomes ../elsewhere/c.ts. A line number of 2^64 drops its whole record, while 2^64 - 1 still
  // fits and is kept.
  const std::vector<Case> cases = {
      {"an error",
       "src/a.ts(3,5): error TS2322: Type 'x' is not assignable.",
       {tsc_finding("app/src/a.ts", 3, 5, "error", "TS2322", "Type 'x' is not assignable.")}},
      {"a warning keeps its word", "a.ts(1,1): warning TS6133: unused", {tsc_finding("app/a.ts", 1, 1, "warning", "TS6133", "unused")}},
      {"other words do not match", "a.ts(1,1): message TS6133: x\na.ts(1,1): Error TS1: x", {}},
      {"white space and CRLF around lines",
       "  a.ts(2,4): error TS1005: ';' expected.\r\n\r\nDone\r\n",
       {tsc_finding("app/a.ts", 2, 4, "error", "TS1005", "';' expected.")}},
      {"parentheses in the file name", "src/a(1).ts(3,5): error TS1: m", {tsc_finding("app/src/a(1).ts", 3, 5, "error", "TS1", "m")}},
      {"a file outside the project folder", "../lib/b.ts(1,2): error TS2: m", {tsc_finding("lib/b.ts", 1, 2, "error", "TS2", "m")}},
      {"an absolute file name", "/elsewhere/c.ts(1,2): error TS2: m", {tsc_finding("../elsewhere/c.ts", 1, 2, "error", "TS2", "m")}},
      {"numbers past 64 bits are skipped", "a.ts(18446744073709551616,1): error TS1: m\na.ts(18446744073709551615,1): error TS1: m",
       {tsc_finding("app/a.ts", 18446744073709551615u, 1, "error", "TS1", "m")}},
      {"a code needs capitals and digits", "a.ts(1,1): error ts1: m\na.ts(1,1): error TS: m", {}},
      {"the message is cut to 300 UTF-16 units", "a.ts(1,1): error TS1: " + long_message,
       {tsc_finding("app/a.ts", 1, 1, "error", "TS1", std::string(300, 'm'))}},
      {"an empty message", "a.ts(1,1): error TS1: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the folder that reported paths are relative to, the third the folder
    // that tsc's own relative names start from. Swapping them would change the expected paths.
    EXPECT_EQ(diagnostics::parse_tsc(c.output, "/base", "/base/app"), c.expected);
  }
  // A cut never splits a character of two UTF-16 units.
  const std::string astral = "a.ts(1,1): error TS1: " + std::string(299, 'x') + "\U0001F600";
  // The message has 299 + 2 = 301 units. Keeping 300 would leave half of the last character, so
  // that character goes as a whole and the result ends one unit below the limit.
  EXPECT_EQ(diagnostics::parse_tsc(astral, "/base", "/base")[0].message, std::string(299, 'x'));
}

TEST(DiagnosticsParse, PyCompileOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<Diagnostic> expected;
  };
  const std::vector<Case> cases = {
      {"a traceback",
       "\n  File \"/base/pkg/bad.py\", line 2\n    def f(:\n          ^\nSyntaxError: invalid syntax\n",
       {py_finding("pkg/bad.py", 2, "SyntaxError: invalid syntax")}},
      {"a folder named like a line number",
       "\n  File \"/base/line 7/bad.py\", line 2\n    def f(:\n          ^\nSyntaxError: invalid syntax\n",
       {py_finding("pkg/bad.py", 2, "SyntaxError: invalid syntax")}},
      {"a path holding the marker text itself",
       "\n  File \"/base/x\", line 9/bad.py\", line 3\n    )\nSyntaxError: unmatched ')'\n",
       {py_finding("pkg/bad.py", 3, "SyntaxError: unmatched ')'")}},
      {"the one-line form", "\nSorry: IndentationError: unexpected indent (bad.py, line 4)",
       {py_finding("pkg/bad.py", 4, "Sorry: IndentationError: unexpected indent (bad.py, line 4)")}},
      {"no location", "\nValueError: source code string cannot contain null bytes\n",
       {py_finding("pkg/bad.py", 1, "ValueError: source code string cannot contain null bytes")}},
      {"a line number past 64 bits", "\n  File \"/base/pkg/bad.py\", line 99999999999999999999\nSyntaxError: x",
       {py_finding("pkg/bad.py", 1, "SyntaxError: x")}},
      {"only white space", " \n\t\n", {}},
      {"the message is cut", std::string("\n").append(310, 'E'), {py_finding("pkg/bad.py", 1, std::string(300, 'E'))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostics::parse_py_compile(c.output, "/base", "/base/pkg/bad.py"), c.expected);
  }
}

TEST(DiagnosticsParse, UncheckedPython) {
  struct Case {
    std::string output;
    bool exited_ok;
    bool unchecked;
  };
  // Unchecked means that the interpreter gave no verdict on the file. A failed exit with blank
  // output or just "Killed" is such a run, while a failed exit with an error message is a verdict.
  // A line that begins with "Fatal Python error" makes the run unchecked even when the exit was
  // fine, but the same words after an indent do not.
  const Case cases[] = {
      {"\n", true, false},
      {"\n", false, true},
      {"\nSyntaxError: x", false, false},
      {"\nsome error", false, false},
      {"\nKilled", false, true},
      {"\nFatal Python error: init_fs_encoding\n", true, true},
      {"\n  Fatal Python error: indented", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(diagnostics::py_unchecked(c.output, c.exited_ok), c.unchecked);
  }
}

// Lines are numbered from 1 within each file, so the line of a record tells its place there and
// the checks below can see exactly which records were dropped.
std::vector<Diagnostic> findings(const std::vector<std::pair<std::string, int>>& per_file) {
  std::vector<Diagnostic> out;
  for (const auto& [path, count] : per_file) {
    for (int i = 1; i <= count; ++i) out.push_back(py_finding(path, static_cast<std::uint64_t>(i), "m"));
  }
  return out;
}

TEST(DiagnosticsCap, PerPathAndInAll) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> input;
    std::size_t kept;
    bool truncated;
  };
  std::vector<std::pair<std::string, int>> ten_files;
  for (int f = 0; f < 10; ++f) ten_files.emplace_back(std::string("f").append(std::to_string(f)), 7);
  // Two limits act together, 20 per file and 60 in all. Ten files of 7 make 70 and are cut to 60
  // by the total alone, while 25 + 3 gives 20 + 3 = 23 because the surplus of one file takes no
  // room from the next. Exactly 60 is not truncated, since nothing was dropped.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, false},
      {"20 in one file", {{"a", 20}}, 20, false},
      {"25 in one file", {{"a", 25}}, 20, true},
      {"70 over 10 files", ten_files, 60, true},
      {"exactly 60", {{"a", 20}, {"b", 20}, {"c", 20}}, 60, false},
      {"a full file before others", {{"a", 25}, {"b", 3}}, 23, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const diagnostics::Capped capped = diagnostics::cap(findings(c.input));
    EXPECT_EQ(capped.kept.size(), c.kept);
    EXPECT_EQ(capped.truncated, c.truncated);
  }
  // Dropped records are the later ones of each file; order is kept.
  const auto capped = diagnostics::cap(findings({{"a", 22}, {"b", 1}}));
  // Index 19 is the 20th record of "a". Its records 21 and 22 are gone, so "b" follows directly at
  // index 20.
  EXPECT_EQ(capped.kept[19], py_finding("a", 20, "m"));
  EXPECT_EQ(capped.kept[20], py_finding("b", 1, "m"));
}

TEST(DiagnosticsCap, ServerKind) {
  // The first count is for tsc, the second for py_compile. Just zero or not zero matters, so 1 and
  // 3 give the same kind of answer as 1 and 1 would.
  EXPECT_EQ(diagnostics::server_kind(0, 0), "none");
  EXPECT_EQ(diagnostics::server_kind(2, 0), "tsc");
  EXPECT_EQ(diagnostics::server_kind(0, 1), "py_compile");
  EXPECT_EQ(diagnostics::server_kind(1, 3), "tsc+py_compile");
}

TEST(DiagnosticsPlan, ProjectsAndPythonFiles) {
  test::TempDir dir;
  const fs::path base = dir / "base";
  // The configuration and the compiler are looked up separately, each from the nearest folder
  // upward. The sub folder has both, while only-config has its own tsconfig.json and borrows the
  // compiler of the base.
  dir.write("base/tsconfig.json", "{}");
  dir.write("base/node_modules/.bin/tsc", "");
  dir.write("base/sub/tsconfig.json", "{}");
  dir.write("base/sub/node_modules/.bin/tsc", "");
  dir.write("base/only-config/tsconfig.json", "{}");  // its files still use the base's tsc
  dir.write("tsconfig.json", "{}");                  // above the base: never used
  dir.write("node_modules/.bin/tsc", "");
  const std::string b = base.string();
  // Some of these must lead to nothing: the base folder itself, notes.md, Tool.PY with its
  // upper-case ending, and two files outside the base. The path made from b + "2/e.ts" begins with
  // the same characters as the base but lies in a sibling folder, so a bare prefix comparison
  // would let it in and then find the tsconfig.json above the base.
  const std::vector<std::string> paths = {
      b,
      b + "/src/a.ts",
      b + "/src/b.tsx",
      b + "/src/A.TS",
      b + "/sub/deep/c.mjs",
      b + "/tool.py",
      b + "/only-config/d.cts",
      b + "/notes.md",
      b + "2/e.ts",
      (dir / "outside.ts").string(),
      b + "/Tool.PY",
      b + "/pkg/f.py",
  };
  // Projects stand in the order in which the paths first lead to them, and each is listed once
  // although several paths belong to the base project. The comparison is exact, so a change of
  // order fails too.
  const diagnostics::Plan expected{
      {{b + "/tsconfig.json", b + "/node_modules/.bin/tsc"},
       {b + "/sub/tsconfig.json", b + "/sub/node_modules/.bin/tsc"},
       {b + "/only-config/tsconfig.json", b + "/node_modules/.bin/tsc"}},
      {b + "/tool.py", b + "/pkg/f.py"},
  };
  EXPECT_EQ(diagnostics::plan(b, paths), expected);
}

TEST(DiagnosticsPlan, FindUpwardStopsAtTheBase) {
  test::TempDir dir;
  dir.write("marker", "");
  dir.write("base/a/marker-dir/x", "");
  const std::string base = (dir / "base").string();
  // The folders b and c do not exist, so the walk has to go up through missing folders. It also
  // shows that a folder can be the thing found, not just a file.
  EXPECT_EQ(diagnostics::find_upward(base + "/a/b/c/file.ts", base, "marker-dir"), base + "/a/marker-dir");
  // A marker does exist one level above the base at this point, and it must not be returned. Once
  // the base holds one as well, the same search finds it, so the base itself is still part of the
  // walk.
  EXPECT_EQ(diagnostics::find_upward(base + "/a/b/file.ts", base, "marker"), std::nullopt);
  dir.write("base/marker", "");
  EXPECT_EQ(diagnostics::find_upward(base + "/a/b/file.ts", base, "marker"), base + "/marker");
  // Links are followed: a link to nothing is not found.
  fs::create_symlink(dir / "gone", dir / "base/a/dangling");
  EXPECT_EQ(diagnostics::find_upward(base + "/a/file.ts", base, "dangling"), std::nullopt);
}

// A home folder whose project tools may read, and a private folder they may not.
class Reach : public ::testing::Test {
 protected:
  // The compiler is a link from .bin to a file inside the typescript package, so the tests start
  // with one link whose target lies in the readable project. The private and shared packages are
  // the two places that later links point to.
  Reach() {
    dir.write("home/proj/node_modules/typescript/bin/tsc", "");
    dir.write("home/private/pkg/index.js", "");
    dir.write("shared/pkg/index.js", "");
    fs::create_directories(modules / ".bin");
    fs::create_symlink(modules / "typescript/bin/tsc", modules / ".bin/tsc");
  }
  // Just the path of the compiler is passed in, and the surrounding node_modules folder is found
  // from it. The disk is read at each call, so a test can change the links and ask again.
  bool unreachable() const { return diagnostics::unreachable_link((modules / ".bin/tsc").string(), scope); }

  // The two members below are initialised from dir, in the order of declaration, so dir has to
  // stay first.
  test::TempDir dir;
  fs::path modules = dir / "home/proj/node_modules";
  // Home is closed apart from the project folder. Places outside home stay readable, which is why
  // the shared package is reachable without being listed.
  ReadScope scope{(dir / "home").string(), {(dir / "home/proj").string()}, {}};
};

// The four links are in place together, so wrongly counting any one of them turns the result to
// true. The two that point into the private folder sit one level deeper than the scan looks: it
// covers the entries of node_modules and those directly inside an @ folder.
TEST_F(Reach, ProjectLinksInsideTheReadableArea) {
  fs::create_symlink(dir / "shared/pkg", modules / "outside-home");  // outside home: readable
  fs::create_symlink(dir / "gone", modules / "broken");               // ignored
  fs::create_directories(modules / "@scope/@inner");
  fs::create_symlink(dir / "home/private/pkg", modules / "@scope/@inner/deep");  // not descended
  fs::create_directories(modules / "plain");
  fs::create_symlink(dir / "home/private/pkg", modules / "plain/nested");  // not descended
  EXPECT_FALSE(unreachable());
}

TEST_F(Reach, LinksIntoUnreadablePlaces) {
  struct Case {
    const char* name;
    fs::path link;
  };
  const Case cases[] = {{"a package", "pkg"}, {"a scoped package", "@scope/pkg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories((modules / c.link).parent_path());
    fs::create_symlink(dir / "home/private/pkg", modules / c.link);
    EXPECT_TRUE(unreachable());
    // Removing the link and asking again proves that this link alone caused the refusal, and it
    // leaves no private link behind for the next case.
    fs::remove(modules / c.link);
    EXPECT_FALSE(unreachable());
  }
  // The compiler itself and the node_modules folder count too.
  fs::remove(modules / ".bin/tsc");
  // No other link into the private folder is left by now, so the result can come only from the
  // target of the compiler link.
  fs::create_symlink(dir / "home/private/pkg/index.js", modules / ".bin/tsc");
  EXPECT_TRUE(unreachable());
}

TEST_F(Reach, TheLinkScanStopsAtItsLimit) {
  // Scoped folders are listed after the top folder, so the unreadable link comes last.
  fs::create_directories(modules / "@scope");
  fs::create_symlink(dir / "home/private/pkg", modules / "@scope/pkg");
  // This makes kLinkScanMax - 1 links, and the scoped one fills the last place. With a limit of 4
  // it would be p0, p1 and p2, then @scope/pkg as the fourth.
  for (std::size_t i = 0; i + 1 < diagnostics::kLinkScanMax; ++i) {
    fs::create_symlink(dir / "shared/pkg", modules / std::string("p").append(std::to_string(i)));
  }
  EXPECT_TRUE(unreachable());  // the unreadable link is the last one examined
  fs::create_symlink(dir / "shared/pkg", modules / "one-more");
  // One more link in the top folder pushes the scoped one past the limit, where it no longer
  // affects the result.
  EXPECT_FALSE(unreachable());
}

// Fixture projects checked with the real TypeScript compiler and python3.
class Collect : public ::testing::Test {
 protected:
  // A missing tool fails the test instead of skipping it, and a fatal failure here keeps the test
  // body from running. Python is linked into a folder of its own so that a test can offer python3
  // on a PATH that holds nothing else.
  void SetUp() override {
    tsc = test::tsc_program();
    ASSERT_FALSE(tsc.empty()) << "tsc is missing (node-typescript, scripts/install-deps)";
    python = test::system_python();
    ASSERT_FALSE(python.empty()) << "python3 is missing (scripts/install-deps)";
    fs::create_directories(bin);
    fs::create_symlink(python, bin / "python3");
  }

  // A TypeScript project at rel with the given files, its compiler linked in.
  void ts_project(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& files) {
    // The names go into the "files" list of tsconfig.json in the order given. Tests that expect
    // findings in that order, above all the one for the caps, depend on it.
    Value names = Value::array();
    for (const auto& [name, text] : files) {
      root.write(fs::path(rel) / name, text);
      names.push_back(name);
    }
    root.write(fs::path(rel) / "tsconfig.json", Value{{"compilerOptions", {{"strict", true}}}, {"files", names}}.dump());
    fs::create_directories(root / rel / "node_modules/.bin");
    fs::create_symlink(tsc, root / rel / "node_modules/.bin/tsc");
  }

  BridgeResult collect(std::vector<std::string> rel_paths, ToolEnv env, std::optional<ReadScope> scope = std::nullopt,
                       std::uint64_t timeout_ms = 60000) {
    // Paths are handed over as absolute ones under root, and findings come back relative to root.
    // The default limit of 60000 ms leaves room for a real compiler start; tests of the time limit
    // pass a small one.
    diagnostics::Checks checks{root.str(), {}, std::move(env), std::move(scope), timeout_ms};
    for (const auto& rel : rel_paths) checks.paths.push_back((root / rel).string());
    return io.run(diagnostics::collect(std::move(checks), gate));
  }
  // Node for tsc's own "#!/usr/bin/env node", and the python3 link.
  ToolEnv tools() const { return test::tools_on(bin.string() + ":/usr/bin:/bin"); }

  // The reference points into r, so it must not be used after r is assigned again. The output has
  // to hold Diagnostics, which is why tests assert r.ok before they read a result that might have
  // failed.
  static const std::vector<Diagnostic>& found(const BridgeResult& r) {
    return std::get<ToolOutput::Diagnostics>(r.output->value).diagnostics;
  }
  static const std::string& kind(const BridgeResult& r) {
    return std::get<ToolOutput::Diagnostics>(r.output->value).serverKind;
  }

  std::string tsc;
  std::string python;
  test::TempDir root;
  test::TempDir tools_dir;
  fs::path bin = tools_dir / "bin";
  test::IoRunner io;
  BlockingPool pool;
  // The gate is built on pool, so it must be declared after it and be destroyed before it. The
  // numbers are the places in the gate and the time limit for waiting; the gate timeout test uses
  // 0 and 20 to force the failure.
  FsGate gate{pool, 4, 15000};
};

TEST_F(Collect, TypeScriptProjectInASubfolder) {
  ts_project("web", {{"src/a.ts", "export const a: number = 'x';\n"},
                     {"src/b.ts", "export const b = 1;\n\nexport function f(s: string) { return s.nope; }\n"},
                     {"src/ok.ts", "export const ok = 1;\n"}});
  const BridgeResult r = collect({"web/src/a.ts", "web/src/b.ts"}, tools());
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(kind(r), "tsc");
  EXPECT_EQ(r.truncated, false);
  ASSERT_EQ(found(r).size(), 2u) << r.to_json();
  // The column points at the name: "export " takes 7 characters and "const " 6, so a stands at 14.
  // The compiler works inside web, yet the path is given from the root.
  EXPECT_EQ(found(r)[0], tsc_finding("web/src/a.ts", 1, 14, "error", "TS2322",
                                     "Type 'string' is not assignable to type 'number'."));
  EXPECT_EQ(found(r)[1].path, "web/src/b.ts");
  EXPECT_EQ(found(r)[1].line, 3u);
  EXPECT_EQ(found(r)[1].code, "TS2339");
  EXPECT_EQ(r.to_json()["diagnostics"][0],
            (Value{{"code", "TS2322"}, {"col", 14}, {"line", 1}, {"message", "Type 'string' is not assignable to type 'number'."},
                   {"path", "web/src/a.ts"}, {"severity", "error"}, {"source", "tsc"}}));
}

TEST_F(Collect, CapsFindingsPerFileAndInAll) {
  std::vector<std::pair<std::string, std::string>> files;
  // Each generated line assigns a string to a number once, so n lines give exactly n findings.
  const auto errors = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "export const v" + std::to_string(i) + ": number = 'x';\n";
    return text;
  };
  files.emplace_back("big.ts", errors(25));
  std::vector<std::string> paths = {"big.ts"};
  for (int f = 0; f < 10; ++f) {
    const std::string name = std::string("f").append(std::to_string(f)).append(".ts");
    files.emplace_back(name, errors(7));
    paths.push_back(name);
  }
  ts_project(".", files);
  const BridgeResult r = collect(paths, tools());
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(r.truncated, true);
  ASSERT_EQ(found(r).size(), 60u);
  std::map<std::string, int> per_file;
  for (const Diagnostic& d : found(r)) ++per_file[d.path];
  // The 25 errors of big.ts are cut to 20. Files f0 to f4 add 5 * 7 = 35, which makes 55, so f5
  // has room for 5 of its 7 and f6 gets nothing.
  EXPECT_EQ(per_file["big.ts"], 20);
  EXPECT_EQ(per_file["f0.ts"], 7);
  EXPECT_EQ(per_file["f5.ts"], 5);
  EXPECT_EQ(per_file.count("f6.ts"), 0u);
}

TEST_F(Collect, PythonFiles) {
  root.write("pkg/ok.py", "x = 1\n");
  root.write("line 7/bad.py", "x = 1\ndef f(:\n    pass\n");
  BridgeResult r = collect({"pkg/ok.py"}, tools());
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(kind(r), "py_compile");
  EXPECT_TRUE(found(r).empty());
  EXPECT_EQ(r.truncated, false);

  r = collect({"line 7/bad.py", "pkg/ok.py"}, tools());
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(kind(r), "py_compile");
  ASSERT_EQ(found(r).size(), 1u);
  EXPECT_EQ(found(r)[0], py_finding("line 7/bad.py", 2, "SyntaxError: invalid syntax"));
  EXPECT_FALSE(r.to_json()["diagnostics"][0].contains("code"));

  // Without python3 nothing is checked and nothing claims it was.
  r = collect({"line 7/bad.py"}, test::tools_on((tools_dir / "empty").string()));
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(kind(r), "none");
  EXPECT_TRUE(found(r).empty());
}

TEST_F(Collect, BothCheckersAndFilesNobodyChecks) {
  ts_project("web", {{"a.ts", "export const a: number = 'x';\n"}});
  root.write("loose/c.ts", "export const c: number = 'x';\n");  // no tsconfig or tsc up to the base
  root.write("tool.py", "x = (\n");
  BridgeResult r = collect({"loose/c.ts"}, tools());
  EXPECT_EQ(r.to_json(), (Value{{"ok", true}, {"diagnostics", Value::array()}, {"serverKind", "none"}, {"truncated", false}}));
  // The upper-case name and the root folder itself bring neither a finding nor a failure, so a
  // request may list paths that no checker takes.
  r = collect({"web/a.ts", "tool.py", "web/A.TS", "."}, tools());
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(kind(r), "tsc+py_compile");
  ASSERT_EQ(found(r).size(), 2u);
  EXPECT_EQ(found(r)[0].source, "tsc");  // TypeScript findings first
  EXPECT_EQ(found(r)[1], py_finding("tool.py", 1, "SyntaxError: '(' was never closed"));
}

TEST_F(Collect, MissingToolProfileRefusesPythonWithExitCode126) {
  root.write("tool.py", "x = 1\n");
  root.write("a.ts", "");
  // The refusal comes only when a tool would really have to run. The Python file needs one; a.ts
  // has no project around it, so the second request still succeeds.
  const BridgeResult r = collect({"tool.py"}, test::tools_on(bin.string(), ToolSandboxFailed{}));
  EXPECT_EQ(r.to_json(), (Value{{"ok", false}, {"error", tool_env::kProfileRefusal}, {"exitCode", 126}}));
  // With nothing to run, nothing is refused.
  const BridgeResult none = collect({"a.ts"}, test::tools_on(bin.string(), ToolSandboxFailed{}));
  EXPECT_EQ(kind(none), "none");
}

// Stand-in compilers show how runs that end badly are reported.
class CollectWithStandIn : public Collect {
 protected:
  // Puts the configuration, the source file and the script directly under root, where the plan
  // finds all three. A test can call it again to replace the script between two runs.
  void stand_in_tsc(std::string_view body) {
    root.write("tsconfig.json", "{}");
    root.write("a.ts", "");
    test::write_script(root / "node_modules/.bin/tsc", body);
  }
};

TEST_F(CollectWithStandIn, RunsStoppedByTheLimitsAreNeverClean) {
  // With exec, sleep takes the place of the shell, so stopping the process at 300 ms leaves no
  // child behind. The finding printed before the stop is kept, and truncated tells the caller that
  // there may have been more.
  stand_in_tsc("echo 'a.ts(1,2): error TS1: first'\nexec sleep 30");
  BridgeResult r = collect({"a.ts"}, tools(), std::nullopt, 300);
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(kind(r), "tsc");
  EXPECT_EQ(r.truncated, true);
  EXPECT_EQ(found(r), std::vector<Diagnostic>{tsc_finding("a.ts", 1, 2, "error", "TS1", "first")});

  // Two million bytes after the finding go past the output limit. The run counts as truncated even
  // though one finding is far below the caps.
  stand_in_tsc("echo 'a.ts(1,2): error TS1: first'\nhead -c 2000000 /dev/zero");
  r = collect({"a.ts"}, tools());
  ASSERT_TRUE(r.ok) << r.to_json();
  EXPECT_EQ(r.truncated, true);
  EXPECT_EQ(found(r).size(), 1u);

  stand_in_tsc("echo 'a.ts(1,2): error TS1: first'; exit 2");  // an error status is an ordinary run
  r = collect({"a.ts"}, tools());
  EXPECT_EQ(r.truncated, false);
  EXPECT_EQ(found(r).size(), 1u);
}

TEST_F(CollectWithStandIn, ACompilerThatCannotStartFailsTheRequest) {
  stand_in_tsc("exit 0");
  // The script still exists, so the plan picks it, but without the execute bit it cannot be
  // started. That fails the whole request, unlike a compiler that is not there at all.
  fs::permissions(root / "node_modules/.bin/tsc", fs::perms::owner_read | fs::perms::owner_write);
  const BridgeResult r = collect({"a.ts"}, tools());
  EXPECT_EQ(r.to_json(), (Value{{"ok", false},
                                {"error", "EACCES: permission denied, spawn '" + (root / "node_modules/.bin/tsc").string() + "'"}}));
}

TEST_F(CollectWithStandIn, InsideTheSandbox) {
  const fs::path launcher = tools_dir / "launcher";
  test::write_passthrough_launcher(launcher);
  const ToolEnv sandboxed = test::tools_on(bin.string() + ":/usr/bin:/bin", ToolSandboxProfile{"(version 1)"}, launcher.string());
  // The home named here does not contain the temp folder, so the link check has nothing to object
  // to and the first part tests the compiler output alone.
  const ReadScope everything{"/nonexistent-home", {}, {}};

  // An extended configuration the sandbox hid: the run says nothing and is not counted.
  stand_in_tsc("echo \"tsconfig.json(1,1): error TS5083: Cannot read file '/x/base.json'.\"");
  BridgeResult r = collect({"a.ts"}, sandboxed, everything);
  EXPECT_EQ(kind(r), "none");
  EXPECT_TRUE(found(r).empty());
  r = collect({"a.ts"}, tools());  // outside the sandbox it is an ordinary finding
  EXPECT_EQ(kind(r), "tsc");
  EXPECT_EQ(found(r).size(), 1u);

  // A compiler the sandbox cannot read is skipped without running.
  stand_in_tsc("echo 'a.ts(1,2): error TS1: first'");
  // Naming root as the home with no readable folder puts the compiler in the closed area.
  const ReadScope hidden{root.str(), {}, {}};
  r = collect({"a.ts"}, sandboxed, hidden);
  EXPECT_EQ(kind(r), "none");
  // The script and the home are unchanged and root is now listed as readable. That the compiler
  // runs this time shows that the scope alone caused the skip.
  r = collect({"a.ts"}, sandboxed, ReadScope{root.str(), {root.str()}, {}});
  EXPECT_EQ(kind(r), "tsc");
}

TEST_F(CollectWithStandIn, GateTimeoutFailsTheRequest) {
  stand_in_tsc("exit 0");
  // With no places in the gate, file work waits until the 20 ms are over. The error names that
  // limit, not the 1000 ms allowed for tool runs.
  FsGate closed_gate{pool, 0, 20};
  diagnostics::Checks checks{root.str(), {(root / "a.ts").string()}, tools(), std::nullopt, 1000};
  const BridgeResult r = io.run(diagnostics::collect(std::move(checks), closed_gate));
  EXPECT_EQ(r.to_json(), (Value{{"ok", false}, {"error", timed_fs::timeout_message("lsp_diagnostics", 20)}}));
}

// The request through a folder's core.
class DiagnosticsRoute : public Collect {
 protected:
  // SHELL names a file that does not exist, so the login shell probe fails and tools are found
  // through the PATH given here. No tool profile is prepared, so sandbox = true alone is enough to
  // bring on the refusal.
  BridgeCore core(bool sandbox) {
    auto made = BridgeCore::create({root.str()}, pool);
    EXPECT_TRUE(made) << made.error();
    ExecHost host;
    host.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"SHELL", (tools_dir / "no-shell").string()}};
    host.home = tools_dir.str();
    host.sandbox = sandbox;
    BridgeCore c = std::move(*made).with_exec_host(std::move(host));
    c.set_diag_ms(60000);
    return c;
  }
  // The message is kept in a local variable, so it outlives the coroutine that run drives to its
  // end.
  Value dispatch(const BridgeCore& c, const Value& fields) {
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    return io.run(c.dispatch(msg)).to_json();
  }
};

TEST_F(DiagnosticsRoute, PathsAreConfinedAndRelativeToTheWorkingFolder) {
  root.write("svc/pkg/bad.py", "def f(:\n");
  const BridgeCore c = core(false);
  const Value bad = {{"col", 1}, {"line", 1}, {"message", "SyntaxError: invalid syntax"}, {"path", "pkg/bad.py"},
                     {"severity", "error"}, {"source", "py_compile"}};
  // With a folder given, both the requested and the reported paths are relative to svc. In the
  // next request one path outside the scope refuses everything, and the valid path beside it
  // yields no partial result. A request without paths is an empty success.
  EXPECT_EQ(dispatch(c, {{"kind", "lsp_diagnostics"}, {"folder", "svc"}, {"paths", {"pkg/bad.py"}}}),
            (Value{{"ok", true}, {"diagnostics", {bad}}, {"serverKind", "py_compile"}, {"truncated", false}}));
  EXPECT_EQ(dispatch(c, {{"kind", "lsp_diagnostics"}, {"paths", {"svc/pkg/bad.py", "../x.py"}}}),
            (Value{{"ok", false}, {"error", "폴더 스코프 밖 경로 거부: ../x.py"}}));
  EXPECT_EQ(dispatch(c, {{"kind", "lsp_diagnostics"}}),
            (Value{{"ok", true}, {"diagnostics", Value::array()}, {"serverKind", "none"}, {"truncated", false}}));
}

TEST_F(DiagnosticsRoute, SandboxWithoutToolProfileRefusesWithExitCode126) {
  root.write("tool.py", "x = 1\n");
  const BridgeCore c = core(true);
  EXPECT_EQ(dispatch(c, {{"kind", "lsp_diagnostics"}, {"paths", {"tool.py"}}}),
            (Value{{"ok", false}, {"error", tool_env::kProfileRefusal}, {"exitCode", 126}}));
}

}  // namespace
}  // namespace qvn
