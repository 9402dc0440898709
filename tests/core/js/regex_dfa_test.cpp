#include "core/js/regex_dfa.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/utf.hpp"
#include "core/js/js_regex.hpp"

namespace qvn {
namespace {

constexpr std::size_t kLimit = 0xFFFFF;

Regex compile(const std::string& pattern, bool icase = false) {
  auto r = Regex::compile(utf::utf8_to_utf16(pattern), icase ? "i" : "");
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << pattern << ": " << *e;
  return std::get<Regex>(std::move(r));
}

LimitedMatch plain(const Regex& regex, std::string_view line, std::size_t limit = kLimit) {
  return regex.is_match_ucs2_limited(utf::utf8_to_utf16(line), MatchLimits{{}, limit});
}

// The filter never rules out a line the plain engine matches, and rules out the lines a case
// names as such.
TEST(RegexLineFilter, NeverRulesOutAMatchingLine) {
  struct Case {
    const char* pattern;
    bool icase;
    std::vector<std::string> lines;
    std::vector<std::string> ruled_out;  // lines the plain engine does not match
  };
  const Case cases[] = {
      {"[A-Z][a-z]+_[0-9]+x", false, {"Foo_12x", "  Ab_0x;", "XFoo_1x"}, {"foo_12x", "Foo_x", "FOO_1x", "Foo_12"}},
      {"^abc$", false, {"abc"}, {"xyz", "ab"}},  // anchors count as always true: "xabcx" may pass
      {"\\bword\\b", false, {"a word.", "word"}, {"wor", "w o r d"}},
      {"\\Bor\\B", false, {"word"}, {"o r"}},
      {"hello", true, {"HeLLo there", "hello"}, {"hell o", "HELO"}},
      {"[^a-z]+x", true, {"12X", "_x"}, {"ax", "x"}},
      {"[a-f\\d]{4,6}-", false, {"dead1-", "0000-", "abcdef-"}, {"abc-", "gggg-"}},
      {"x{20}", false, {std::string(20, 'x'), std::string(21, 'x')}, {std::string(19, 'x')}},
      // Large counts are taken as smaller ones: fewer lines are ruled out, never a matching one.
      {"x{100}y{1000,}", false, {std::string(100, 'x') + std::string(1000, 'y')}, {"xy", std::string(100, 'x')}},
      {"(?:ab){2,3}c", false, {"ababc", "abababc", "xabababababc"}, {"abc", "ababac"}},
      {"(a|bc)*d", false, {"d", "abcad", "bcbcd"}, {"abc", "e"}},
      {"a+?b", false, {"aab"}, {"aaa"}},
      {".x", false, {"ax", " x"}, {"x", "\rx"}},
      {"\\sx", false, {" x", "\tx", "\rx"}, {"ax"}},
      {"\\r$", false, {"line\r"}, {"line"}},
      {"a*", false, {"", "b"}, {}},  // matches every line, empty ones too
      {"\\d+", false, {"x1", "22"}, {"", "abc"}},
      // Lines outside ASCII always pass: the matcher decides.
      {"caf\\u00e9", false, {"caf\xC3\xA9"}, {"cafe"}},
      {"[\\u00e0-\\u00ff]", false, {"\xC3\xA9"}, {"e"}},
      {"\\uFFFD", false, {"bad\xEF\xBF\xBD"}, {"bad"}},
      {"..", false, {"\xF0\x9F\x98\x80"}, {"a"}},
      {"\\w\\W", false, {"a.", "_ "}, {"ab", ".."}},
  };
  for (const auto& c : cases) {
    const Regex regex = compile(c.pattern, c.icase);
    auto filter = regex.line_filter(kLimit);
    ASSERT_TRUE(filter) << c.pattern;
    for (const auto& line : c.lines) {
      EXPECT_EQ(plain(regex, line), LimitedMatch::Matched) << c.pattern << " on " << line;
      EXPECT_TRUE(filter->may_match(line)) << c.pattern << " on " << line;
    }
    for (const auto& line : c.ruled_out) {
      EXPECT_EQ(plain(regex, line), LimitedMatch::NoMatch) << c.pattern << " on " << line;
      // Lines outside ASCII are never ruled out.
      const bool ascii = std::all_of(line.begin(), line.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      EXPECT_EQ(filter->may_match(line), !ascii) << c.pattern << " on " << line;
    }
  }
}

TEST(RegexLineFilter, AbsentForLookaroundsAndBackReferences) {
  for (const char* pattern : {"a(?=b)", "(?<!x)y", "(?!a)b", "(a)\\1", "(?<n>a)\\k<n>"}) {
    EXPECT_FALSE(compile(pattern).line_filter(kLimit)) << pattern;
  }
  // A bound too small for even one unit leaves nothing to skip.
  EXPECT_FALSE(compile("(a|b)*c").line_filter(1));
}

// Candidates are the starts of lines between "\n", the last one even when empty; a line longer
// than the bound allows is always one.
TEST(RegexLineFilter, NextCandidateWalksLines) {
  const Regex regex = compile("[0-9]{3}");
  auto filter = regex.line_filter(kLimit);
  ASSERT_TRUE(filter);
  const std::string text = "abc\nx123\nno\n\xC3\xA9\nzzz\n";
  EXPECT_EQ(filter->next_candidate(text, 0), 4U);
  EXPECT_EQ(filter->next_candidate(text, 9), 12U);  // the line outside ASCII
  EXPECT_EQ(filter->next_candidate(text, 15), std::string::npos);
  EXPECT_EQ(filter->next_candidate("12\n999", 0), 3U);  // a last line without "\n"

  const Regex empty_ok = compile("^x?$");
  auto all = empty_ok.line_filter(kLimit);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->next_candidate("a\n", 2), 2U);  // the empty piece after the last "\n"

  // With a bound of 100 entries the pattern may be skipped on lines of a few units only.
  const Regex nested = compile("(?:(a|b)c)*d");
  auto bounded = nested.line_filter(100);
  ASSERT_TRUE(bounded);
  const std::string short_line(2, 'x');
  const std::string long_line(200, 'x');
  EXPECT_FALSE(bounded->may_match(short_line));
  EXPECT_TRUE(bounded->may_match(long_line));
  EXPECT_EQ(bounded->next_candidate(short_line + "\n" + long_line + "\nxx", 0), 3U);
}

// Random patterns over a small alphabet against random lines: a line the filter rules out is
// one the limited matcher reports as no match, also with bounds small enough that the matcher
// gives up on longer lines.
TEST(RegexLineFilter, RandomPatternsAgreeWithTheMatcher) {
  std::mt19937 rng(26);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* const atoms[] = {"a", "b", "c", "[ab]", "[^a]", ".", "\\d", "\\w", "\\b", "^", "$", "A"};
  const char* const quants[] = {"", "", "*", "+", "?", "{2}", "{1,3}", "*?", "{0,2}"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    std::string out;
    const int items = 1 + pick(3);
    for (int k = 0; k < items; ++k) {
      std::string atom = depth > 0 && pick(4) == 0 ? "(" + gen(depth - 1) + (pick(2) ? "|" + gen(depth - 1) : "") + ")"
                                                   : atoms[pick(std::size(atoms))];
      const std::string q = quants[pick(std::size(quants))];
      if (atom == "\\b" || atom == "^" || atom == "$") out += atom;
      else out += atom + q;
    }
    return out;
  };
  const char alphabet[] = {'a', 'b', 'c', '1', ' ', 'A', '\r'};
  std::size_t ruled_out = 0, matched = 0;
  for (int p = 0; p < 400; ++p) {
    const std::string pattern = gen(2);
    const bool icase = pick(3) == 0;
    const Regex regex = compile(pattern, icase);
    for (const std::size_t limit : {std::size_t{30}, std::size_t{200}, kLimit}) {
      auto filter = regex.line_filter(limit);
      if (!filter) continue;
      for (int l = 0; l < 30; ++l) {
        std::string line;
        const int len = pick(24);
        for (int k = 0; k < len; ++k) line += alphabet[pick(std::size(alphabet))];
        // Runaway backtracking on a generated pattern is cut short; such a line proves nothing.
        int checks = 0;
        const MatchLimits limits{[&checks] { return ++checks > 200; }, limit};
        const LimitedMatch truth = regex.is_match_ucs2_limited(utf::utf8_to_utf16(line), limits);
        if (truth == LimitedMatch::Interrupted) continue;
        if (truth == LimitedMatch::Matched) ++matched;
        if (filter->may_match(line)) continue;
        ++ruled_out;
        EXPECT_EQ(truth, LimitedMatch::NoMatch) << pattern << (icase ? " (i)" : "") << " limit " << limit << " on "
                                                << line;
      }
    }
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(ruled_out, 1000U);
  EXPECT_GT(matched, 1000U);
}

}  // namespace
}  // namespace qvn
