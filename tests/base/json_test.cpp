/*
 * Pins dump_compact and parse down to exact bytes: output has sorted keys and no spaces, with
 * broken UTF-8 replaced, while input that is not one complete JSON text yields nullopt.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvn::json {
namespace {

TEST(Json, DumpsCompactWithSortedKeys) {
  nlohmann::json value;
  value["type"] = "bridge_result";
  value["reqId"] = "r1";
  value["result"] = {{"ok", true}, {"exitCode", 0}, {"durationMs", 12}};
  value["text"] = "\xED\x95\x9C \"q\"\n";  // 한
  EXPECT_EQ(dump_compact(value),
            R"({"reqId":"r1","result":{"durationMs":12,"exitCode":0,"ok":true},)"
            "\"text\":\"\xED\x95\x9C \\\"q\\\"\\n\",\"type\":\"bridge_result\"}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  // 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, so each turns into its own
  // U+FFFD (EF BF BD). Keys get the same treatment as values.
  const nlohmann::json value = {{"stdout", "ok\xFF\xC3"}, {"k\xFE", 1}};
  EXPECT_EQ(dump_compact(value),
            "{\"k\xEF\xBF\xBD\":1,\"stdout\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Json, ParseReturnsValueOrNothing) {
  const auto good = parse(R"( {"b":[1,2.5,null],"a":"\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["a"], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*good)["b"][1], 2.5);

  // The explicit length 4 keeps the embedded NUL (quote, a, NUL, quote); built from the pointer
  // alone, the view would end before it and test an unterminated string instead.
  const std::string_view bad[] = {
      "", "{", "{\"a\":1,}", "[1] [2]", "nul", "\"\xFF\"", R"("\ud800")", "{'a':1}",
      std::string_view("\"a\0\"", 4),
  };
  for (const auto text : bad) EXPECT_EQ(parse(text), std::nullopt) << text;
}

// Frames, API replies and config files all read through here; JSON.parse gives these values
// (tests/data/js/json_parse.json holds node's own reading of more texts).
TEST(Json, NumbersPastTheDoubleRangeReadAsJavaScriptReadsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto value = parse(R"({"expiresAt":1e400,"n":[-1E+999,1e-400,-1e-400,"1e999",2],"k":"a\\b"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["expiresAt"], inf);
  const auto& n = (*value)["n"];
  EXPECT_EQ(n[0], -inf);
  EXPECT_EQ(n[1], 0.0);
  // 0.0 == -0.0 holds, so only the sign bit tells 1e-400 from -1e-400 after both underflow to
  // zero.
  EXPECT_FALSE(std::signbit(n[1].get<double>()));
  EXPECT_TRUE(std::signbit(n[2].get<double>()));
  EXPECT_EQ(n[3], "1e999");
  EXPECT_EQ(n[4], 2);
  EXPECT_EQ((*value)["k"], "a\\b");

  // Still refused when anything else is wrong with the text.
  for (const std::string_view bad : {"[1e999,]", "[1e999 1]", "{\"a\":1e999", "1e999x", "-001e400", "1e4001.",
                                     "-1e4001e+", "-.51e400", "1.797693134861e+23157e308", "[1e400e1]"})
    EXPECT_EQ(parse(bad), std::nullopt) << bad;

  const std::string deep = std::string(100000, '[') + "1e999" + std::string(100000, ']');
  const auto nested = parse(deep);
  ASSERT_TRUE(nested.has_value());
  // Descends by pointer into nested, so no level is copied.
  const nlohmann::json* inner = &*nested;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, inf);
}

TEST(Json, ParsesDeepNestingWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto value = parse(deep);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_array());
}

}  // namespace
}  // namespace qvn::json
