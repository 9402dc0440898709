/*
 * Checks that header_value returns a key unchanged unless it holds a control character other than
 * tab, in which case the result is empty.
 */
#include "api/secret.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(ApiKeyHeader, KeysThatCannotTravelGoOutEmpty) {
  // The explicit length of 5 keeps the NUL and the x after it.
  const std::pair<std::string, std::string> cases[] = {
      {"qvn_live_abc123", "qvn_live_abc123"}, {"with\ttab", "with\ttab"}, {"with space", "with space"},
      {"ünïcode", "ünïcode"},                 {"line\nfeed", ""},         {"cr\r", ""},
      {std::string("nul\0x", 5), ""},         {"del\x7F", ""},            {"", ""},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(ApiKey(key).header_value(), value);
}

}  // namespace
}  // namespace qvn
