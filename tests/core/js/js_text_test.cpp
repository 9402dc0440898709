#include "core/js/js_text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_table.hpp"

namespace qvn::js_text {
namespace {

// String.prototype.trim and String.prototype.slice by node (tools/gen_js_tables.js); the marked
// slices are the ones node cuts through a surrogate pair.
TEST(JsText, MatchesNodeTable) {
  test::for_each_oracle_case("js/js_text.json", 200, [](const nlohmann::json& c) {
    const auto in = c["args"][0].get<std::string>();
    const auto expect = c["expect"].get<std::string>();
    if (c["fn"] == "js_trim") {
      EXPECT_EQ(js_trim(in), expect) << c.dump();
    } else {
      EXPECT_EQ(utf16_prefix(in, c["args"][1].get<std::size_t>()), expect) << c.dump();
    }
  });
}

// JavaScript's default sort by node (tools/gen_sort_table.js): UTF-16 code units, so characters
// from U+E000 to U+FFFF come after those above U+FFFF.
TEST(JsText, Utf16OrderMatchesNodeSort) {
  const nlohmann::json table = test::load_data_json("js/utf16_sort.json");
  ASSERT_GE(table.size(), 2U);
  for (const auto& c : table) {
    auto names = c["input"].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end(), utf16_less);
    EXPECT_EQ(names, c["node"].get<std::vector<std::string>>()) << c.dump();
  }
}

TEST(JsText, ResultsAreViewsIntoTheArgument) {
  const std::string text = "\xE3\x80\x80 ab \xEF\xBB\xBF";  // U+3000 ... U+FEFF
  const auto trimmed = js_trim(text);
  EXPECT_EQ(trimmed, "ab");
  EXPECT_EQ(trimmed.data(), text.data() + 4);
  EXPECT_EQ(utf16_prefix(text, 2).data(), text.data());
  EXPECT_EQ(js_trim(" \t ").size(), 0u);
}

TEST(JsText, InvalidBytesCountAsOneUnitAndAreNotSpace) {
  const std::string text = "\xFF\xFE" "a";
  EXPECT_EQ(utf16_prefix(text, 1), "\xFF");
  // A truncated sequence is one replacement character: kept or dropped whole.
  EXPECT_EQ(utf16_prefix("a\xF0\x9F\x98", 2), "a\xF0\x9F\x98");
  EXPECT_EQ(utf16_prefix("a\xF0\x9F\x98", 1), "a");
  EXPECT_EQ(js_trim(" \xFF "), "\xFF");
}

TEST(JsText, WhitespaceSetIsExact) {
  const char32_t in_set[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  const char32_t not_in_set[] = {0x08, 0x0E, 0x1F, 0x85, 0x180E, 0x200B, 0x2027, 0x202A,
                                 0x205E, 0x3001, 0xFEFE, 0xFFFD, 0x10000};
  for (const auto cp : in_set) EXPECT_TRUE(is_js_whitespace(cp)) << static_cast<std::uint32_t>(cp);
  for (const auto cp : not_in_set) EXPECT_FALSE(is_js_whitespace(cp)) << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace qvn::js_text
