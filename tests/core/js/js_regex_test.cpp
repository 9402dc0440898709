/*
 * Checks the regex engine through two entrances: js_regex, which takes UTF-8 patterns, rewrites
 * characters above U+FFFF as surrogate escapes and puts a prefix on errors, and Regex, which works
 * on UTF-16 units directly. The first tests cover rewriting, error texts and reported groups. The
 * later ones cover repeated searching, flags, the bounded matcher that can stop without an answer,
 * the text looked for before matching, and depth.
 */
#include "core/js/js_regex.hpp"

#include "core/js/regex_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

// js_regex::compile puts this before the reason; expand_astral and Regex::compile return the bare
// reason.
const std::string kInvalid = "정규식이 올바르지 않습니다: ";
const std::string kRangeEnd = "보충 문자는 문자 클래스 범위의 끝점으로 쓸 수 없습니다";

// A compile error is recorded first, because the std::get after it then throws and ends the test
// without the engine's text.
Regex must_compile(std::u16string_view pattern, std::string_view flags = "") {
  auto r = Regex::compile(pattern, flags);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<Regex>(std::move(r));
}

JsRegex must_compile_js(std::string_view pattern, bool icase = false) {
  auto c = js_regex::compile(pattern, icase);
  EXPECT_TRUE(c.regex.has_value()) << c.error;
  return *c.regex;
}

TEST(JsRegexExpandAstral, RewritesCodePointsAboveBmp) {
  struct Case {
    const char* in;
    const char* out;
  };
  // U+1F600 minus 0x10000 is 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200,
  // give DE00. Outside a class each half becomes its own class, so a quantifier takes just the low
  // half; inside one, both join the set. A backslash before the character is dropped, one ending
  // the pattern stays.
  const Case cases[] = {
      {"a\xF0\x9F\x98\x80+", "a[\\uD83D][\\uDE00]+"},
      {"[\xF0\x9F\x98\x80]", "[\\uDE00\\uD83D]"},
      {"\\\xF0\x9F\x98\x80", "[\\uD83D][\\uDE00]"},
      {"\\[\xF0\x9F\x98\x80]", "\\[[\\uD83D][\\uDE00]]"},  // an escaped "[" opens no class
      {"[\\]\xF0\x9F\x98\x80]", "[\\]\\uDE00\\uD83D]"},    // an escaped "]" closes none
      {"[a]\xF0\x90\x80\x80", "[a][\\uD800][\\uDC00]"},
      {"\xF4\x8F\xBF\xBF\\", "[\\uDBFF][\\uDFFF]\\"},
  };
  for (const auto& c : cases) {
    const auto r = js_regex::expand_astral(c.in);
    ASSERT_TRUE(std::holds_alternative<js_regex::Expanded>(r)) << c.in;
    const auto& e = std::get<js_regex::Expanded>(r);
    ASSERT_TRUE(std::holds_alternative<std::string>(e)) << c.in;
    EXPECT_EQ(std::get<std::string>(e), c.out);
  }
  // A hyphen next to the character is enough for a refusal, even the escaped one in the third
  // pattern.
  for (const char* bad : {"[a-\xF0\x9F\x98\x80]", "[\xF0\x9F\x98\x80-z]", "[\\-\xF0\x9F\x98\x80]"}) {
    const auto r = js_regex::expand_astral(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
    EXPECT_EQ(std::get<std::string>(r), kRangeEnd);
  }
}

TEST(JsRegexExpandAstral, LeavesBmpPatternsUncopied) {
  // U+00E9 takes two bytes in UTF-8 but one UTF-16 unit, so nothing needs rewriting. The result is
  // a view of this string, which has to outlive it.
  const std::string pattern = "[a-z\xC3\xA9]+\\d";
  const auto r = js_regex::expand_astral(pattern);
  const auto& e = std::get<js_regex::Expanded>(r);
  ASSERT_TRUE(std::holds_alternative<std::string_view>(e));
  EXPECT_EQ(std::get<std::string_view>(e).data(), pattern.data());
}

TEST(JsRegexCompile, ReportsErrorsWithPrefix) {
  struct Case {
    const char* pattern;
    std::string reason;
  };
  const Case cases[] = {
      {"(", "Unterminated group"},
      {"a)", "Unmatched ')'"},
      {"*a", "Nothing to repeat"},
      {"[b-a]", "Range out of order in character class"},
      {"a{2,1}", "numbers out of order in {} quantifier"},
      {"(?<n>a)\\k<m>", "Invalid named capture referenced"},
      {"[a-\xF0\x9F\x98\x80]", kRangeEnd},
  };
  for (const auto& c : cases) {
    const auto r = js_regex::compile(c.pattern, false);
    EXPECT_FALSE(r.regex.has_value()) << c.pattern;
    EXPECT_EQ(r.error, kInvalid + c.reason) << c.pattern;
  }
}

TEST(JsRegexExec, ReportsGroupsAndAbsentOnes) {
  const auto re = must_compile_js("(a)|(b)(x)?");
  const auto m = re.exec("zb");
  ASSERT_TRUE(m.has_value());
  // The whole match plus three groups. A group that took no part keeps its slot as nullopt, so
  // later group numbers do not shift.
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0], "b");
  EXPECT_FALSE((*m)[1].has_value());
  EXPECT_EQ((*m)[2], "b");
  EXPECT_FALSE((*m)[3].has_value());
  EXPECT_FALSE(re.exec("zzz").has_value());
}

TEST(JsRegexExec, MatchesCodeUnitsAndReplacesLoneSurrogates) {
  // "." sees one code unit of the emoji; the half reported alone becomes U+FFFD.
  EXPECT_EQ(must_compile_js("^.").exec("\xF0\x9F\x98\x80")->at(0), "\xEF\xBF\xBD");
  // The quantifier of an astral literal applies to its low surrogate, as in JavaScript.
  const auto astral = must_compile_js("^\xF0\x9F\x98\x80+$");
  // The units are D83D DE00 DE00 DE00, so the repeated low half reaches the end. Two whole emoji
  // fail because D83D follows the first DE00. Lone surrogates have no valid UTF-8 form, hence the
  // call through regex().
  EXPECT_TRUE(astral.regex().is_match(u"\U0001F600\xDE00\xDE00"));
  EXPECT_FALSE(astral.regex().is_match(u"\U0001F600\U0001F600"));
  EXPECT_TRUE(must_compile_js("[\xF0\x9F\x98\x80]").regex().is_match(u"\xDE00"));
  EXPECT_TRUE(must_compile_js("\xC3\xA9", true).is_match("\xC3\x89"));  // é ~ É
}

TEST(JsRegexExec, ParsesTscLines) {
  // The lazy path group first stops before "(1", but a ")" follows where the pattern wants a
  // comma, so it grows until "(12,5)" fits.
  const auto tsc =
      must_compile_js("^(.+?)\\((\\d+),(\\d+)\\):\\s+(error|warning)\\s+([A-Z]+\\d+):\\s+(.*)$");
  const auto m = tsc.exec("src/a (1).ts(12,5): error TS2322: Type 'x' is bad.");
  ASSERT_TRUE(m.has_value());
  const std::vector<std::optional<std::string>> want = {
      "src/a (1).ts(12,5): error TS2322: Type 'x' is bad.", "src/a (1).ts", "12", "5", "error",
      "TS2322", "Type 'x' is bad."};
  EXPECT_EQ(*m, want);
}

TEST(RegexFindAt, SearchesFromPositionForRepeatedMatches) {
  const auto re = must_compile(u"''|\"\"");
  const std::u16string s = u"a''b\"\"c''";
  std::vector<std::size_t> starts;
  // Spans count from the start of s, so the end of one match is the next search position: 0, 3, 6,
  // then 9, the size, which finds nothing. An empty match would stop from advancing; both
  // alternatives here take two units.
  for (std::size_t from = 0;;) {
    const auto m = re.find_at(s, from);
    if (!m) break;
    starts.push_back((*m)[0]->first);
    from = (*m)[0]->second;
  }
  EXPECT_EQ(starts, (std::vector<std::size_t>{1, 4, 7}));
  EXPECT_FALSE(re.find_at(s, s.size() + 1).has_value());
}

TEST(RegexFlags, AcceptsJavaScriptFlagLetters) {
  EXPECT_TRUE(must_compile(u"^b$", "m").is_match(u"a\nb"));
  EXPECT_TRUE(must_compile(u"a.b", "s").is_match(u"a\nb"));
  EXPECT_TRUE(must_compile(u"A", "gi").is_match(u"a"));
  // A repeated letter is an error, and so are u and y, though JavaScript knows both.
  for (const char* bad : {"x", "ii", "u", "y"}) {
    const auto r = Regex::compile(u"a", bad);
    EXPECT_TRUE(std::holds_alternative<std::string>(r)) << bad;
  }
}

TEST(RegexLimited, CheckPeriodFollowsSubjectLength) {
  // The values fit 262144 divided by the length, rounded down and held within 1 to 256: 262144 /
  // 1025 gives 255, 262144 / 100000 gives 2.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 256}, {1, 256}, {1024, 256}, {1025, 255}, {100000, 2}, {262144, 1}, {262145, 1},
      {5000000, 1}};
  for (const auto& [len, period] : cases) EXPECT_EQ(regex_matcher::check_period(len), period) << len;
}

TEST(RegexLimited, ReportsMatchAndNoMatch) {
  const auto re = must_compile(u"b+c");
  const MatchLimits limits{[] { return false; }, 1000};
  EXPECT_EQ(re.is_match_ucs2_limited(u"aabbbc", limits), LimitedMatch::Matched);
  EXPECT_EQ(re.is_match_ucs2_limited(u"aabbbd", limits), LimitedMatch::NoMatch);
  // An empty callback means no interruption; the bound on pending entries still applies.
  EXPECT_EQ(re.is_match_ucs2_limited(u"aabbbc", MatchLimits{{}, 1000}), LimitedMatch::Matched);
}

TEST(RegexLimited, TooManyPendingEntriesIsNotNoMatch) {
  const auto re = must_compile(u"(?:a|b)*c");
  const std::u16string subject(2000, u'a');
  const std::u16string with_c = subject + u"c";
  // The loop leaves choices to return to along the 2000 a's, more than 100 entries hold. A caller
  // must read this result as unknown, since a larger bound finds a match.
  EXPECT_EQ(re.is_match_ucs2_limited(with_c, MatchLimits{{}, 100}), LimitedMatch::LimitExceeded);
  EXPECT_EQ(re.is_match_ucs2_limited(with_c, MatchLimits{{}, 1000000}), LimitedMatch::Matched);
  // The expression stays usable after a stopped match.
  EXPECT_TRUE(re.is_match(with_c));
  EXPECT_FALSE(re.is_match(subject));
}

TEST(RegexLimited, InterruptStopsAfterOnePeriodAndTriesNoOtherStart) {
  const auto re = must_compile(u"(a|a)*c");
  // Exponential without the interrupt; the "c" at the end defeats the required-text scan.
  const std::u16string subject = std::u16string(30, u'a') + u"!c";
  int calls = 0;
  const MatchLimits stop_now{[&calls] {
                               ++calls;
                               return true;
                             },
                             1000000};
  // The final "c" alone would match, since the group may repeat zero times. Interrupted after one
  // call therefore shows that the stop ends the whole search, not just the attempt at the first
  // start.
  EXPECT_EQ(re.is_match_ucs2_limited(subject, stop_now), LimitedMatch::Interrupted);
  EXPECT_EQ(calls, 1);

  // Counting checks: a callback that never stops is called once per period.
  int ticks = 0;
  const MatchLimits count{[&ticks] {
                            ++ticks;
                            return ticks >= 50;
                          },
                          1000000};
  EXPECT_EQ(re.is_match_ucs2_limited(subject, count), LimitedMatch::Interrupted);
  EXPECT_EQ(ticks, 50);
}

TEST(RegexLimited, CatastrophicPatternsEndWithinTheBound) {
  struct Case {
    std::u16string pattern;
    std::u16string subject;
  };
  // Each subject fits the repeated part in many ways. In the last case the repetition sits inside
  // a lookahead, so the bounds have to hold there too.
  const Case cases[] = {
      {u"(a|a)*c", std::u16string(40, u'a') + u"!c"},
      {u"(a*)*b", std::u16string(5000, u'a') + u"!b"},
      {u"(?:a+)+$", std::u16string(3000, u'a') + u"!"},
      {u"^(\\w+\\s?)*$", u"An input string that takes a long time or even makes this regex hang!"},
      {u"(x+x+)+y", std::u16string(2000, u'x') + u"!y"},
      {u"(?=(a*)*b)", std::u16string(3000, u'a')},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The callback stops the match on call 201, and 0xFFFFF caps the pending entries. Whichever is
    // reached first, the result passes.
    const MatchLimits limits{[&calls] { return ++calls > 200; }, 0xFFFFF};
    const auto r = must_compile(c.pattern).is_match_ucs2_limited(c.subject, limits);
    EXPECT_TRUE(r == LimitedMatch::Interrupted || r == LimitedMatch::LimitExceeded)
        << std::string(c.pattern.begin(), c.pattern.end());
  }
}

// The text a search looks for before running the matcher: the run of the pattern's top-level
// sequence that narrows it most, a class of a few units counting for less than a character.
TEST(RegexRequiredRun, PrefersLiteralsAndTakesSmallClassesBesideThem) {
  const std::u16string digits = u"0123456789";
  struct Case {
    std::u16string pattern;
    std::string flags;
    std::vector<std::u16string> run;
  };
  // Each string holds the units allowed at one position. A counted repeat gives its minimum number
  // of positions, so [0-9]{3,} gives three and then ends the run. On a tie the earlier run wins,
  // as "std::" does over "_ptr<", five units each.
  const Case cases[] = {
      {u"[A-Z][a-z]+_[0-9]+x", "", {u"_", digits}},  // "[0-9]x" weighs as much and comes later
      {u"[a-z]+_\\d", "i", {u"_", digits}},
      {u"a{2}[0-9]{3,}b", "", {u"a", u"a", digits, digits, digits}},
      {u"\\w+_[xy]", "", {u"_", u"xy"}},
      {u"x[0-9]*y", "", {u"x"}},               // a class that may be absent ends the run
      {u"[A-Z]_[0-9]", "", {u"_", digits}},    // a class of 26 units is not looked for
      {u"std::[a-z]+_ptr<", "", {u"s", u"t", u"d", u":", u":"}},
      {u"abc[0-9]", "", {u"a", u"b", u"c", digits}},
      {u"(?:Foo|Bar)_[0-9]+x", "", {u"_", digits}},
      {u"a|b_[0-9]", "", {u"ab"}},             // an alternation at the top: only its lead
      {u"[0-9][0-9]", "", {digits, digits}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_compile(c.pattern, c.flags).required_run(), c.run) << std::string(c.pattern.begin(), c.pattern.end());
  }
}

TEST(RegexDepth, LongSubjectsAndDeepNestingNeverExhaustTheStack) {
  const std::u16string long_ab = [] {
    std::u16string s;
    for (int k = 0; k < 100000; ++k) s += u"ab";
    return s;
  }();
  // The loop runs 200000 rounds, one per unit, and group 1 is cleared at the start of each.
  const auto alternation = must_compile(u"^(?:(a)|b)*(?:c|$)");
  const auto m = alternation.find_at(long_ab);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0]->second, long_ab.size());
  EXPECT_FALSE((*m)[1].has_value());  // the last iteration took "b"
  EXPECT_TRUE(must_compile(u"$(?<=^(?:ab)*)").is_match(long_ab));
  EXPECT_TRUE(must_compile(u"^(?:(?!c).)*$").is_match(long_ab));

  // Group nesting is bounded (400 levels) so that compiling keeps a small C++ stack.
  std::u16string nested;
  // Each round opens two groups, so 200 rounds reach the 400 levels exactly.
  for (int k = 0; k < 200; ++k) nested += u"(?:a|(";
  nested += u"b";
  for (int k = 0; k < 200; ++k) nested += u"))*";
  EXPECT_TRUE(must_compile(nested, "i").is_match(u"B"));
  // One more pair makes 401 levels, which is refused.
  EXPECT_EQ(std::get<std::string>(Regex::compile(u"(" + nested + u")", "")),
            "Regular expression too large");

  // The bound has to apply on the way down: a parser that recursed through 100000 levels before
  // checking could exhaust the stack.
  const std::u16string too_deep = std::u16string(100000, u'(') + std::u16string(100000, u')');
  EXPECT_TRUE(std::holds_alternative<std::string>(Regex::compile(too_deep, "")));
}

}  // namespace
}  // namespace qvn
