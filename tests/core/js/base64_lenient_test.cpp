#include "core/js/base64_lenient.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/data_table.hpp"

namespace qvn::base64_lenient {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Buffer.from(text, "base64") by node over both alphabets, junk, "=" anywhere and non-ASCII
// text whose UTF-16 units' low bytes land in the alphabet (tools/gen_js_tables.js).
TEST(Base64Lenient, MatchesNodeTable) {
  const auto marked = test::for_each_oracle_case("js/base64.json", 200, [](const nlohmann::json& c) {
    EXPECT_EQ(hex(decode(c["args"][0].get<std::string>())), c["expect"].get<std::string>()) << c.dump();
  });
  EXPECT_EQ(marked, 0u);
}

TEST(Base64Lenient, InvalidUtf8IsSkipped) {
  // An invalid byte reads as U+FFFD, whose low byte 0xFD is outside the alphabet.
  EXPECT_EQ(decode("QU\xFFJD"), "ABC");
  EXPECT_EQ(decode("\xC3"), "");
}

TEST(Base64Lenient, DecodesLargeInputWhole) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "QUJD";
  const auto bytes = decode(text);
  ASSERT_EQ(bytes.size(), 300000u);
  EXPECT_EQ(bytes.substr(299997), "ABC");
}

}  // namespace
}  // namespace qvn::base64_lenient
