#include "base/json.hpp"

#include <gtest/gtest.h>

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
  const nlohmann::json value = {{"stdout", "ok\xFF\xC3"}, {"k\xFE", 1}};
  EXPECT_EQ(dump_compact(value),
            "{\"k\xEF\xBF\xBD\":1,\"stdout\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Json, ParseReturnsValueOrNothing) {
  const auto good = parse(R"( {"b":[1,2.5,null],"a":"\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["a"], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*good)["b"][1], 2.5);

  const std::string_view bad[] = {
      "", "{", "{\"a\":1,}", "[1] [2]", "nul", "\"\xFF\"", R"("\ud800")", "{'a':1}",
      std::string_view("\"a\0\"", 4),
  };
  for (const auto text : bad) EXPECT_EQ(parse(text), std::nullopt) << text;
}

TEST(Json, ParsesDeepNestingWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto value = parse(deep);
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_array());
}

}  // namespace
}  // namespace qvn::json
