#include "core/fs/code_nav.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/utf.hpp"
#include "core/js/js_regex.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Value = nlohmann::json;

const code_nav::StopFn kNever = [] { return false; };
const std::string kEllipsis = "\u2026";

BridgeMsg request(Value fields) {
  fields["kind"] = "code_nav";
  return BridgeMsg::from_json(fields);
}

Value grep_fields(std::string pattern) { return Value{{"op", "grep"}, {"pattern", std::move(pattern)}}; }

// A connected folder in a temporary folder, with a place outside it for things the search must
// never reach.
class CodeNavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "root");
    fs::create_directories(tmp_ / "outside");
  }
  std::string base() const { return (tmp_ / "root").string(); }
  std::string at(std::string_view rel) const { return rel.empty() ? base() : base() + "/" + std::string(rel); }
  void put(const std::string& rel, const std::string& content) const { tmp_.write(fs::path("root") / rel, content); }
  void link(const std::string& rel, const fs::path& target) const { fs::create_symlink(target, tmp_ / "root" / rel); }
  fs::path outside(const std::string& rel, const std::string& content) const {
    return tmp_.write(fs::path("outside") / rel, content);
  }

  Expected<CodeNavResult> run(const Value& fields, std::string_view start = "",
                              const code_nav::StopFn& stop = kNever) const {
    return code_nav::run(base(), at(start), request(fields), stop);
  }
  CodeNavResult ok(const Value& fields, std::string_view start = "", const code_nav::StopFn& stop = kNever) const {
    auto result = run(fields, start, stop);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : CodeNavResult{};
  }
  Strings matches(const Value& fields, std::string_view start = "") const {
    return std::get<Strings>(ok(fields, start).found);
  }
  code_nav::Walk walk(std::string_view start = "", const code_nav::StopFn& stop = kNever) const {
    return code_nav::walk_files(base(), at(start), stop);
  }

  test::TempDir tmp_;
};

TEST_F(CodeNavTest, RefusalTexts) {
  put("a.txt", "abc\n");
  const std::string long_ok(500, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  struct Case {
    Value fields;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"op", "GREP"}, {"pattern", "a"}}, "지원하지 않는 code_nav op: GREP"},
      {{{"pattern", "a"}}, "지원하지 않는 code_nav op: undefined"},
      {{{"op", "list"}}, "지원하지 않는 code_nav op: list"},
      {grep_fields(""), "pattern 이 필요합니다"},
      {grep_fields(" \t\n\u00a0\u3000"), "pattern 이 필요합니다"},
      {{{"op", "grep"}}, "pattern 이 필요합니다"},
      {grep_fields(long_ok), ""},
      {grep_fields(long_ok + "a"), "pattern 이 너무 깁니다 (500자 이하)"},
      {grep_fields(std::string(498, 'a') + emoji), ""},
      {grep_fields(std::string(499, 'a') + emoji), "pattern 이 너무 깁니다 (500자 이하)"},
      // The length is measured before trimming.
      {grep_fields(std::string(495, ' ') + "abcdef"), "pattern 이 너무 깁니다 (500자 이하)"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.fields);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.fields.dump();
    } else {
      ASSERT_FALSE(result) << c.fields.dump();
      EXPECT_EQ(result.error(), c.error) << c.fields.dump();
    }
  }
  const auto bad = run(grep_fields("("));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("정규식이 올바르지 않습니다: ")) << bad.error();
}

TEST_F(CodeNavTest, ResultLimitRoundsUpAndCaps) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, std::size_t> cases[] = {
      {std::nullopt, 400}, {0.0, 400}, {-1.0, 400}, {-inf, 400}, {inf, 400}, {0.2, 1},
      {1.0, 1},           {2.5, 3},   {3.0, 3},    {399.1, 400}, {1000.0, 400}, {1e300, 400},
  };
  for (const auto& [given, limit] : cases) {
    EXPECT_EQ(code_nav::result_limit(given), limit) << (given ? std::to_string(*given) : "absent");
  }
}

// One file, one pattern: how the text is cut into lines and what each match reports.
TEST_F(CodeNavTest, LinesAndMatchTexts) {
  const std::string a300(300, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string content;
    std::string pattern;
    Strings expect;
    bool ignore_case = false;
  };
  const Case cases[] = {
      {"x\r\ny", "x$", {}},
      {"x\r\ny", "x\\r", {"a.txt:1:x"}},
      {"x\r\r", "x", {"a.txt:1:x\r"}},
      {"a\n", "^$", {"a.txt:2:"}},
      {"", "^$", {"a.txt:1:"}},
      {"\n\n", "^$", {"a.txt:1:", "a.txt:2:", "a.txt:3:"}},
      {"foo\nbar\nfoo bar\n", "bar", {"a.txt:2:bar", "a.txt:3:foo bar"}},
      {"b\n b\n", " b", {"a.txt:2: b"}},
      {"Hello\nHELLO\nhelo", "hello", {"a.txt:1:Hello", "a.txt:2:HELLO"}, true},
      {"Hello\nHELLO\n", "hello", {}},
      {"x1\ny\nz22", "\\d+", {"a.txt:1:x1", "a.txt:3:z22"}},
      {"caf\xC3\xA9\ncafe", "caf\xC3\xA9", {"a.txt:1:caf\xC3\xA9"}},
      {"bad\xFF byte", "bad", {"a.txt:1:bad\xEF\xBF\xBD byte"}},
      {"bad\xFF byte", "\\uFFFD", {"a.txt:1:bad\xEF\xBF\xBD byte"}},
      // A surrogate pair is two characters for the expression, as in JavaScript.
      {emoji + "\n", "^..$", {"a.txt:1:" + emoji}},
      {a300, "a", {"a.txt:1:" + a300}},
      {a300 + "\r", "a", {"a.txt:1:" + a300}},
      {a300 + "b", "a", {"a.txt:1:" + a300 + kEllipsis}},
      {std::string(299, 'a') + emoji, "a", {"a.txt:1:" + std::string(299, 'a') + kEllipsis}},
  };
  for (const auto& c : cases) {
    put("a.txt", c.content);
    Value fields = grep_fields(c.pattern);
    fields["ignoreCase"] = c.ignore_case;
    const CodeNavResult result = ok(fields);
    EXPECT_EQ(std::get<Strings>(result.found), c.expect) << c.pattern << " in " << Value(c.content).dump();
    EXPECT_FALSE(result.truncated) << c.pattern;
  }
}

// A text long enough for the search to change how it uses the line filter partway: the required
// text ("_", "std::") is on nearly every line, matching lines come late and between misses.
std::string dense_text() {
  std::string out;
  for (int i = 0; i < 1500; ++i) {
    if (i % 97 == 96) out += "  auto Foo_" + std::to_string(i) + "x = std::shared_ptr<int>();\n";
    else if (i % 53 == 52) out += "caf\xC3\xA9_1x Caf_" + std::to_string(i) + "x\r\n";
    else if (i % 5 == 0) out += "  std::vector<int> a_b; // deprecated\n";
    else if (i % 7 == 0) out += "\n";
    else out += "  int a_b = c_d + e_f; std::size_t g_h;\n";
  }
  return out + "Tail_9x";
}

// Lines that the search passes over without the matcher (no required text, or ruled out by the
// line filter) are numbered and reported as the plain engine, run on every line, reports them.
// The per-file limit keeps the first 20 of each text's matches.
TEST_F(CodeNavTest, SkippedLinesAgreeWithThePlainEngine) {
  const std::string short_text =
      "Foo_12x\r\nfoo_12x\n\nint Bar_7x = 0;\ncaf\xC3\xA9 Caf_1x\n\xF0\x9F\x98\x80 Emo_9x\r\n" + std::string(2000, 'a') +
      " Long_3x\n  deprecated\nDEPRECATED here\nx\r\n\nend";
  struct Case {
    const char* pattern;
    bool icase;
  };
  const Case cases[] = {
      {"[A-Z][a-z]+_[0-9]+x", false}, {"[a-z]+_\\d", true},   {"^$", false},         {"\\r$", false},
      {"^[a-z]", false},              {"x$", false},           {"\\bdeprecated\\b", true}, {"[^\\x00-\\x7f]", false},
      {"(?:a|b)*x", false},           {"\\w{2000,}", false},   {"e$|^e", false},      {"[\\s\\S]", false},
      {"std::[a-z]+_ptr<", false},    {"_\\d+x$", false},
      // Required runs that end in, begin with or hold a class ("_[0-9]", "[0-9]x").
      {"foo_[0-9]+X", true},          {"caf_\\d", true},       {"_[0-9]", false},     {"a_[b-c]", false},
      {"[0-9]{2}x", false},           {"_[0-9]{1,3}x", false}, {"_[0-9a-f]$", false}, {"_[0-9\u00e9]", false},
      {"(?:Foo|Bar)_[0-9]+x", false}, {"Foo_1|Caf_[0-9]", true}, {"[b-d]_[a-c]", true},
  };
  for (const std::string& text : {short_text, dense_text()}) {
    put("a.txt", text);
    for (const auto& c : cases) {
      auto compiled = js_regex::compile(c.pattern, c.icase);
      ASSERT_TRUE(compiled.regex) << c.pattern;
      Strings expect;
      std::size_t line = 1;
      for (std::size_t from = 0;; ++line) {
        const std::size_t nl = text.find('\n', from);
        const std::string piece = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        const auto verdict = compiled.regex->regex().is_match_ucs2_limited(utf::utf8_to_utf16(piece),
                                                                            MatchLimits{{}, code_nav::kMaxBacktrack});
        ASSERT_NE(verdict, LimitedMatch::LimitExceeded);
        if (verdict == LimitedMatch::Matched) {
          std::string shown = piece.ends_with('\r') ? piece.substr(0, piece.size() - 1) : piece;
          if (shown.size() > code_nav::kMaxMatchUnits) shown = shown.substr(0, code_nav::kMaxMatchUnits) + kEllipsis;
          expect.push_back("a.txt:" + std::to_string(line) + ":" + shown);
        }
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
      Value fields = grep_fields(c.pattern);
      fields["ignoreCase"] = c.icase;
      if (expect.size() > code_nav::kMaxMatchesPerFile) expect.resize(code_nav::kMaxMatchesPerFile);
      EXPECT_EQ(matches(fields), expect) << c.pattern;
    }
  }
}

std::string lines_of(std::size_t n, const std::string& line, bool final_newline) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += line + (i + 1 < n || final_newline ? "\n" : "");
  return out;
}

// The 20-per-file rule and the result limit, with the truncation each leaves behind.
TEST_F(CodeNavTest, PerFileAndResultLimits) {
  struct Case {
    std::string a, b;  // contents of a.txt and b.txt (none when empty)
    std::optional<double> max;
    std::size_t count;
    bool truncated;
  };
  const Case cases[] = {
      {lines_of(25, "m", false), "", std::nullopt, 20, true},
      {lines_of(20, "m", false), "", std::nullopt, 20, false},
      // The empty last segment after a final "\n" is a further line.
      {lines_of(20, "m", true), "", std::nullopt, 20, true},
      {lines_of(20, "m", false) + "\nx", "", std::nullopt, 20, true},
      {lines_of(19, "m", true) + "x\nm", "", std::nullopt, 20, false},
      {lines_of(4, "m", false), "", 3.0, 3, true},
      {lines_of(3, "m", false), "", 3.0, 3, false},
      {lines_of(3, "m", true), "", 3.0, 3, true},
      // A further file counts as a remaining candidate, whatever it holds.
      {lines_of(3, "m", false), "nothing", 3.0, 3, true},
      {lines_of(2, "m", false), "m", 2.5, 3, false},
      {lines_of(25, "m", false), lines_of(25, "m", false), std::nullopt, 40, true},
      {lines_of(25, "m", false), lines_of(25, "m", false), 30.0, 30, true},
  };
  for (const auto& c : cases) {
    put("a.txt", c.a);
    if (c.b.empty()) {
      fs::remove(tmp_ / "root" / "b.txt");
    } else {
      put("b.txt", c.b);
    }
    Value fields = grep_fields("m");
    if (c.max) fields["maxResults"] = *c.max;
    const CodeNavResult result = ok(fields);
    const auto& found = std::get<Strings>(result.found);
    EXPECT_EQ(found.size(), c.count) << Value(c.a).dump() << " max " << fields.value("maxResults", 0.0);
    EXPECT_EQ(result.truncated, c.truncated) << Value(c.a).dump() << " max " << fields.value("maxResults", 0.0);
  }
  // The results keep the file order and the line order within a file.
  put("a.txt", "m\nm");
  put("b.txt", "m");
  EXPECT_EQ(matches(grep_fields("m")), (Strings{"a.txt:1:m", "a.txt:2:m", "b.txt:1:m"}));
}

TEST_F(CodeNavTest, WalkSkipsDependenciesSecretsAndLinks) {
  put("src/a.ts", "x");
  put("node_modules/x.js", "x");
  put(".env", "x");
  put("Credentials.JSON", "x");
  put("keys/Server.PEM", "x");
  put("dist", "a file named like an output folder");
  put(".git/config", "x");
  put("lib/__pycache__/m.pyc", "x");
  put("Dist/b.ts", "x");  // case matters for the skipped names
  link("linked.ts", tmp_ / "root" / "src" / "a.ts");
  link("linked_dir", tmp_ / "root" / "src");
  const auto w = walk();
  EXPECT_EQ(w.files, (Strings{"Dist/b.ts", "src/a.ts"}));
  EXPECT_EQ(w.skipped, 3U);
  EXPECT_FALSE(w.truncated);
}

TEST_F(CodeNavTest, WalkOrdersByUtf16Units) {
  const std::string names[] = {"a.ts", "Z.ts", "\xEF\xBD\xA1.ts", "\xF0\x9F\x98\x80.ts", "src/a.ts", "src.ts", "src-a.ts"};
  for (const auto& n : names) put(n, "x");
  EXPECT_EQ(walk().files, (Strings{"Z.ts", "a.ts", "src-a.ts", "src.ts", "src/a.ts", "\xF0\x9F\x98\x80.ts",
                                   "\xEF\xBD\xA1.ts"}));
}

// Below a folder, a subfolder's files sort as its name followed by "/"; names with invalid UTF-8
// are shown repaired and still opened by the names they have.
TEST_F(CodeNavTest, WalkOrdersFoldersAmongFiles) {
  for (const char* name : {"a.b", "a/x", "a-b/y", "a0", "ab/z", "a/b/c", "a/b.c", "Z/z", "\xF0\x9F\x98\x80/e",
                           "\xEF\xBD\xA1", "q\xFF", "q\xFE/r", "src/deep/er/f"}) {
    put(name, "x\n");
  }
  const std::string fffd = "\xEF\xBF\xBD";
  const Strings order{"Z/z", "a-b/y", "a.b", "a/b.c", "a/b/c", "a/x", "a0", "ab/z", "q" + fffd, "q" + fffd + "/r",
                      "src/deep/er/f", "\xF0\x9F\x98\x80/e", "\xEF\xBD\xA1"};
  EXPECT_EQ(walk().files, order);
  Strings lines;
  for (const auto& f : order) lines.push_back(f + ":1:x");
  EXPECT_EQ(matches(grep_fields("x")), lines);
  EXPECT_EQ(walk("src/deep").files, Strings{"src/deep/er/f"});
  EXPECT_EQ(matches(grep_fields("x"), "a"), (Strings{"a/b.c:1:x", "a/b/c:1:x", "a/x:1:x"}));
}

// A walk keeps only a share of the process's descriptors open; the folders past it are opened
// again, below the start folder, when their files are read. None stays open afterwards.
TEST_F(CodeNavTest, WalkBeyondItsShareOfDescriptors) {
  Strings expect;
  for (int i = 0; i < 60; ++i) {
    const std::string dir = "d" + std::to_string(100 + i);
    put(dir + "/f", "x\n");
    put(dir + "/sub/g", "x\n");
    expect.push_back(dir + "/f:1:x");
    expect.push_back(dir + "/sub/g:1:x");
  }
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;  // a share of 32
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto before = open_fds();
  Value fields = grep_fields("x");
  fields["maxResults"] = 400;
  const Strings found = matches(fields);
  const auto files = ok({{"op", "files"}});
  const auto after = open_fds();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(found, expect);
  EXPECT_EQ(std::get<std::vector<CodeNavFile>>(files.found).size(), expect.size());
  EXPECT_EQ(after, before);
}

// Where the walk starts: a file, a link, a secret, a skipped name, nothing.
TEST_F(CodeNavTest, StartPaths) {
  put("src/a.ts", "x");
  put("src/node_modules/m.js", "x");
  put("node_modules/pkg/i.js", "x");
  put(".env", "x");
  put("keys/id_rsa", "x");
  link("to_src", tmp_ / "root" / "src");
  link("to_key", tmp_ / "root" / "keys" / "id_rsa");
  link("to_file", tmp_ / "root" / "src" / "a.ts");
  link("dangling", tmp_ / "root" / "missing");
  mkfifo((tmp_ / "root" / "pipe").c_str(), 0600);
  struct Case {
    std::string start;
    Strings files;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"src/a.ts", {"src/a.ts"}, 0},
      {".env", {}, 1},
      {"to_key", {}, 1},
      {"to_src", {"to_src/a.ts"}, 0},
      {"to_file", {"to_file"}, 0},
      {"node_modules", {"node_modules/pkg/i.js"}, 0},
      {"missing", {}, 0},
      {"dangling", {}, 0},
      {"pipe", {}, 0},
      {"src", {"src/a.ts"}, 0},
  };
  for (const auto& c : cases) {
    const auto w = walk(c.start);
    EXPECT_EQ(w.files, c.files) << c.start;
    EXPECT_EQ(w.skipped, c.skipped) << c.start;
    EXPECT_FALSE(w.truncated) << c.start;
  }
  // A single file is searched alone.
  EXPECT_EQ(matches(grep_fields("x"), "src/a.ts"), (Strings{"src/a.ts:1:x"}));
}

// The cap counts files in walk order (files of a folder before its subfolders, subfolders last
// name first); the result is then sorted.
TEST_F(CodeNavTest, WalkStopsAtFourThousandFiles) {
  const auto fill = [&](const std::string& dir, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = std::to_string(i);
      put(dir + "/" + std::string(4 - name.size(), '0') + name, "");
    }
  };
  fill("a", 1998);
  fill("b", 2000);
  put("top1", "");
  put("top2", "");
  auto w = walk();
  EXPECT_EQ(w.files.size(), 4000U);
  EXPECT_FALSE(w.truncated);  // exactly 4000: the stack ran empty

  put("a/9999", "");
  w = walk();
  ASSERT_EQ(w.files.size(), 4000U);
  EXPECT_TRUE(w.truncated);
  // "b" was walked before "a"; the last file of "a" in name order is the one left out.
  EXPECT_EQ(w.files.front(), "a/0000");
  EXPECT_EQ(w.files[1997], "a/1997");
  EXPECT_EQ(w.files[1998], "b/0000");
  EXPECT_EQ(w.files.back(), "top2");

  // Grep and files take their truncation from the walk.
  EXPECT_TRUE(ok(grep_fields("nothing")).truncated);
  EXPECT_TRUE(ok({{"op", "files"}}).truncated);
}

TEST_F(CodeNavTest, BudgetSpentBeforeTheFirstFolder) {
  put("a.txt", "x");
  const code_nav::StopFn always = [] { return true; };
  const auto w = walk("", always);
  EXPECT_TRUE(w.files.empty());
  EXPECT_TRUE(w.truncated);
  for (const char* op : {"grep", "files"}) {
    Value fields = grep_fields("x");
    fields["op"] = op;
    const CodeNavResult result = ok(fields, "", always);
    EXPECT_TRUE(result.truncated) << op;
    EXPECT_EQ(result.to_json().dump().find("\"skipped\""), std::string::npos);
    EXPECT_EQ(result.to_json()[op == std::string("grep") ? "matches" : "files"], Value::array()) << op;
  }
}

TEST_F(CodeNavTest, ReadText) {
  std::string big(code_nav::kMaxFileBytes, 'a');
  std::string late_nul(code_nav::kBinaryProbeBytes, 'a');
  late_nul += '\0';
  std::string early_nul(code_nav::kBinaryProbeBytes - 1, 'a');
  early_nul += '\0';
  put("big", big);
  put("bigger", big + "a");
  put("late_nul", late_nul);
  put("early_nul", early_nul);
  put("bad", "a\xC3(b");
  put("empty", "");
  mkfifo((tmp_ / "root" / "pipe").c_str(), 0600);
  EXPECT_EQ(code_nav::read_text(at("big")), big);
  EXPECT_EQ(code_nav::read_text(at("bigger")), std::nullopt);
  EXPECT_EQ(code_nav::read_text(at("late_nul")), late_nul);
  EXPECT_EQ(code_nav::read_text(at("early_nul")), std::nullopt);
  EXPECT_EQ(code_nav::read_text(at("bad")), "a\xEF\xBF\xBD(b");
  EXPECT_EQ(code_nav::read_text(at("empty")), "");
  EXPECT_EQ(code_nav::read_text(at("missing")), std::nullopt);
  EXPECT_EQ(code_nav::read_text(base()), std::nullopt);
  EXPECT_EQ(code_nav::read_text(at("pipe")), std::nullopt);  // and no wait for a writer
}

TEST_F(CodeNavTest, FilesCountsLines) {
  put("empty", "");
  put("one", "a");
  put("two", "a\nb");
  put("two_nl", "a\nb\n");
  put("blank", "\n");
  put("crlf", "a\r\nb\r\n");
  put("binary", std::string("a\nb\0c", 5));
  put("huge", std::string(code_nav::kMaxFileBytes + 1, '\n'));
  const CodeNavResult result = ok({{"op", "files"}, {"pattern", "zzz"}, {"glob", "*.none"}, {"maxResults", 1}});
  EXPECT_EQ(std::get<std::vector<CodeNavFile>>(result.found),
            (std::vector<CodeNavFile>{{"binary", 0}, {"blank", 1}, {"crlf", 2}, {"empty", 0}, {"huge", 0},
                                      {"one", 1}, {"two", 2}, {"two_nl", 2}}));
  EXPECT_FALSE(result.truncated);
}

TEST_F(CodeNavTest, GlobFiltersByBaseNameOrPath) {
  put("a.ts", "x");
  put("src/b.ts", "x");
  put("src/x/c.ts", "x");
  put("src/d.tsx", "x");
  const std::pair<std::string, Strings> cases[] = {
      {"*.ts", {"a.ts:1:x", "src/b.ts:1:x", "src/x/c.ts:1:x"}},
      {"src/*.ts", {"src/b.ts:1:x"}},
      {"**/*.ts", {"a.ts:1:x", "src/b.ts:1:x", "src/x/c.ts:1:x"}},
      {"*.TS", {}},
  };
  for (const auto& [glob, expect] : cases) {
    Value fields = grep_fields("x");
    fields["glob"] = glob;
    EXPECT_EQ(matches(fields), expect) << glob;
  }
}

// A line the engine cannot decide within its backtrack bound fails the whole request, dropping
// what was found; one that runs out of time ends it with what was found, truncated.
TEST_F(CodeNavTest, RunawayPatterns) {
  put("a.txt", "aac\n");
  put("b.txt", std::string(400000, 'a') + "c\n");
  const auto deep = run(grep_fields("(?:a|a|a)*c"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), code_nav::kBacktrackExceeded);

  // A character outside ASCII keeps the line from being ruled out before the matcher sees it.
  put("b.txt", std::string(40, 'a') + "!\u00e9\n");
  int calls = 0;
  const code_nav::StopFn later = [&calls] { return ++calls > 1000; };
  const CodeNavResult slow = ok(grep_fields("(a*)*b|c"), "", later);
  EXPECT_EQ(std::get<Strings>(slow.found), (Strings{"a.txt:1:aac"}));
  EXPECT_TRUE(slow.truncated);
}

// A walked file swapped after the listing, for a link out of the folder, a FIFO, or a folder on
// its way swapped for a link or moved out of the folder, is never read; a "files" listing leaves
// it out.
TEST_F(CodeNavTest, EntriesSwappedAfterTheListingAreNotRead) {
  const fs::path key = outside("key.txt", "TOKEN\n");
  outside("dir/a.txt", "TOKEN\n");
  const fs::path root = tmp_ / "root";
  struct Case {
    const char* name;
    std::string file;  // the file the walk lists
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"file to link", "a.txt",
       [&] {
         fs::remove(root / "a.txt");
         fs::create_symlink(key, root / "a.txt");
       }},
      {"file to fifo", "a.txt",
       [&] {
         fs::remove(root / "a.txt");
         mkfifo((root / "a.txt").c_str(), 0600);
       }},
      {"folder to link", "sub/a.txt",
       [&] {
         fs::remove_all(root / "sub");
         fs::create_symlink(tmp_ / "outside" / "dir", root / "sub");
       }},
      // The walk holds the folder open: moved out, it is not read from there.
      {"folder moved out", "sub/a.txt",
       [&] {
         fs::remove_all(tmp_ / "outside" / "moved");
         fs::rename(root / "sub", tmp_ / "outside" / "moved");
       }},
  };
  for (const auto& c : cases) {
    for (const char* op : {"grep", "files"}) {
      fs::remove_all(root);
      put(c.file, "plain\n");
      int calls = 0;
      const int swap_at = c.file == "a.txt" ? 2 : 3;  // after the folders of the walk
      const code_nav::StopFn stop = [&] {
        if (++calls == swap_at) c.swap();
        return false;
      };
      Value fields = grep_fields("TOKEN");
      fields["op"] = op;
      const CodeNavResult result = ok(fields, "", stop);
      if (std::string(op) == "grep") {
        EXPECT_EQ(std::get<Strings>(result.found), Strings{}) << c.name;
      } else {
        EXPECT_EQ(std::get<std::vector<CodeNavFile>>(result.found), std::vector<CodeNavFile>{}) << c.name;
      }
      EXPECT_GE(calls, swap_at) << c.name << " " << op;
    }
  }
  // Unswapped, the same layout is read (so the cases above fail for the swap alone).
  fs::remove_all(root);
  put("sub/a.txt", "TOKEN\n");
  EXPECT_EQ(matches(grep_fields("TOKEN")), Strings{"sub/a.txt:1:TOKEN"});
}

TEST_F(CodeNavTest, SecretGlobsIgnoreAsciiCase) {
  EXPECT_EQ(code_nav::SECRET_GLOBS.globs().size(), 20U);
  const std::pair<const char*, bool> cases[] = {
      {".env", true},          {".ENV.local", true},   {"prod.PEM", true},     {"id_rsa.pub", true},
      {"ID_ED25519", true},    {".npmrc", true},       {"credentials", true},  {"Credentials.JSON", true},
      {"service-account-1.json", true}, {"vault.KDBX", true}, {"env", false}, {"my.env", false},
      {"id_rsa2", false},      {"service-account.yaml", false}, {"key.pem.txt", false}, {"credential", false},
      {".pem", true},          {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.Key", true}, {".env.", true}, {"pem", false},
      {"Service-Account.JSON", true}, {"id_rsa\xC3\xA9", false}, {".Env\xC3\xA9", false}, {"\xC3\xA9.env", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(code_nav::SECRET_GLOBS.matches(name), secret) << name;
}

}  // namespace
}  // namespace qvn
