/*
 * Pins down which texts parse_u64 reads as an unsigned 64-bit number and which it answers with
 * nullopt.
 */
#include "base/env_number.hpp"

#include <gtest/gtest.h>

namespace qvn::env_number {
namespace {

TEST(EnvNumber, ParsesPlainDecimalsAroundWhitespace) {
  struct Case {
    std::string_view in;
    std::uint64_t want;
  };
  const Case cases[] = {
      {" 2500\n", 2500},
      {"+2500", 2500},
      {"007", 7},
      {"0", 0},
      {"\t\r\f 15000 \n", 15000},
      {"18446744073709551615", UINT64_MAX},
      {"+0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.want) << c.in;
}

TEST(EnvNumber, AnythingElseIsAbsent) {
  // The first twenty-digit case is UINT64_MAX + 1, refused rather than wrapped. The vertical tab
  // is refused although the form feed above is skipped, and the length of 3 keeps the NUL byte in
  // the last case.
  const std::string_view cases[] = {
      "", "   ", "+", "-", "-1", "2,500", "2500ms", "1e3", "++1", "+-1", "2 500", "1.5",
      "18446744073709551616", "99999999999999999999", "\v2500", "2500\v", "\xC2\xA0" "2500",
      "\xEF\xBC\x91",  // fullwidth digit one
      "25\xFF",        // invalid UTF-8
      std::string_view("25\0", 3),
  };
  for (const auto c : cases) EXPECT_EQ(parse_u64(c), std::nullopt) << c;
  EXPECT_EQ(parse_u64(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qvn::env_number
