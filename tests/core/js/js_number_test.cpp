#include "core/js/js_number.hpp"

#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/data_table.hpp"

namespace qvn {
namespace {

// Every double of the node-generated table, given by its bit pattern, prints as String(v) does.
TEST(JsNumber, MatchesNodeStringForTableOfDoubles) {
  const auto table = test::load_data_json("coercion_table.json");
  ASSERT_GT(table.at("numbers").size(), 500u);
  for (const auto& row : table.at("numbers")) {
    const auto bits_text = row.at("bits").get<std::string>();
    const double v = std::bit_cast<double>(std::stoull(bits_text, nullptr, 16));
    EXPECT_EQ(js_number::to_string(v), row.at("string").get<std::string>()) << "bits " << bits_text;
  }
}

}  // namespace
}  // namespace qvn
