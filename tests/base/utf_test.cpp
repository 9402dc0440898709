/*
 * Checks UTF-8/UTF-16 conversion, validation and sanitizing against literal bytes, above all how
 * many U+FFFD each kind of broken input yields.
 */
#include "base/utf.hpp"

#include <gtest/gtest.h>

namespace qvn::utf {
namespace {

TEST(Utf, RoundTripsValidText) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const auto wide = utf8_to_utf16(text);
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(utf16_to_utf8(wide), text);
  // Counts UTF-16 units, not characters: one each for the first three and a surrogate pair for the
  // emoji, 3 + 2 = 5.
  EXPECT_EQ(utf16_length(text), 5u);
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(Utf, InvalidInputBecomesReplacement) {
  struct Case {
    std::string in;
    std::string sanitized;
  };
  // A cut-off but so far valid prefix (E2 82) collapses into one replacement, while bytes that
  // cannot continue a sequence count singly: ED A0 80 gives three.
  const Case cases[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                       // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.in)) << c.in;
    EXPECT_EQ(sanitize_utf8(c.in), c.sanitized) << c.in;
  }
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));
}

TEST(Utf, LoneSurrogatesBecomeReplacement) {
  const std::u16string lone = {u'a', 0xD800, u'b', 0xDC00};
  // The literal is split because b is a hex digit and would otherwise extend the \xBD escape.
  EXPECT_EQ(utf16_to_utf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qvn::utf
