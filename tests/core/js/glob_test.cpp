/*
 * Checks that parsed glob patterns match a subject as a whole, first with exact case and then with
 * ASCII letters folded, and looks at the tokens the parser produces. Subjects are given as UTF-8
 * but matched by UTF-16 code unit, which decides how many "?" a character needs.
 */
#include "core/js/glob.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

struct GlobCase {
  const char* glob;
  const char* subject;
  bool match;
};

TEST(Glob, MatchesWholeSubjectCaseSensitively) {
  // Brackets, braces and backslashes are literal here, so "[ab].ts" matches only that very text.
  // "**" crosses "/" but stops at line breaks, while "*" does the reverse.
  const GlobCase cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/a.ts", false},
      {"*.ts", "a.tsx", false},
      {"*.ts", ".ts", true},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/x/a.ts", false},
      {"**/*.ts", "a.ts", true},
      {"**/*.ts", "src/a.ts", true},
      {"**/*.ts", "src/x/a.ts", true},
      {"**/x.ts", "foox.ts", true},  // the "/" belongs to the GlobStar
      {"**/x.ts", "a/b/x.ts", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"**", "a/b/c", true},
      {"**", "a\nb", false},
      {"**", "a\rb", false},
      {"**", "a\xE2\x80\xA8" "b", false},  // U+2028
      {"*", "a\nb", true},                  // "*" stops only at "/"
      {"***", "a/b", true},                 // GlobStar then Star
      {"[ab].ts", "[ab].ts", true},
      {"[ab].ts", "a.ts", false},
      {"{a,b}", "{a,b}", true},
      {"a\\b", "a\\b", true},
      {"", "", true},
      {"", "a", false},
      {"?", "\xF0\x9F\x98\x80", false},  // an emoji is two code units
      {"??", "\xF0\x9F\x98\x80", true},
      {"*.PEM", "key.pem", false},
      {"service-account*.json", "service-account-prod.json", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob::parse(c.glob).is_match(c.subject), c.match) << c.glob << " ~ " << c.subject;
  }
}

TEST(Glob, AsciiCaseInsensitiveFoldsOnlyAsciiLetters) {
  // É (U+00C9) and é (U+00E9) differ by 0x20, just as "A" and "a" do, so folding by that bit
  // without a letter check would wrongly equate them. "@" and "`" sit right before the two letter
  // ranges and catch a bound that is off by one.
  const GlobCase cases[] = {
      {"*.PEM", "key.pem", true},
      {"credentials.*", "Credentials.JSON", true},
      {"\xC3\x89", "\xC3\xA9", false},  // É does not fold to é
      {"\xC3\x89", "\xC3\x89", true},
      {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are not letters
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob::parse(c.glob).is_match_ascii_icase(c.subject), c.match)
        << c.glob << " ~ " << c.subject;
  }
}

TEST(Glob, ParsesTokensAndBasenameFlag) {
  const auto g = Glob::parse("**/a*?");
  ASSERT_EQ(g.tokens().size(), 4u);
  EXPECT_TRUE(std::holds_alternative<glob::GlobStar>(g.tokens()[0]));
  EXPECT_EQ(std::get<glob::Literal>(g.tokens()[1]).unit, u'a');
  EXPECT_TRUE(std::holds_alternative<glob::Star>(g.tokens()[2]));
  EXPECT_TRUE(std::holds_alternative<glob::AnyOne>(g.tokens()[3]));
  EXPECT_FALSE(g.basename_only());
  EXPECT_TRUE(Glob::parse("*.ts").basename_only());
  EXPECT_EQ(Glob::parse("***").tokens().size(), 2u);
}

}  // namespace
}  // namespace qvn
