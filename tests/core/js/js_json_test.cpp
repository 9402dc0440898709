#include "core/js/js_json.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/data_table.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

Value deep_array(std::size_t levels) {
  return Value::parse(std::string(levels, '[') + std::string(levels, ']'));
}

// Values the JSON text reader cannot produce; node's JSON.stringify writes them this way.
TEST(JsJson, StringifiesValuesBuiltInProcess) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value::array({std::numeric_limits<double>::infinity(), -0.0, 1e21}), "[null,0,1e+21]"},
      {Value(std::string("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\""},
      {Value::object(), "{}"},
      {Value::array({Value::array(), Value::object({{"b", Value::array()}, {"a", nullptr}})}),
       "[[],{\"a\":null,\"b\":[]}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_json::stringify(c.value), c.text);
}

TEST(JsJson, DeepNestingNeedsNoStack) {
  const Value deep = deep_array(100000);
  const std::string text = js_json::stringify(deep);
  EXPECT_EQ(text.size(), 200000u);
  EXPECT_TRUE(js_json::deeper_than(deep, 99999));
  EXPECT_FALSE(js_json::deeper_than(deep, 100000));
}

TEST(JsJson, NestingLevelsAreCountedPerBranch) {
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"5", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2],{\"a\":{\"b\":[]}}]", 4}, {"[[],[],[[]]]", 3},
  };
  for (const auto& c : cases) {
    const Value v = Value::parse(c.text);
    EXPECT_FALSE(js_json::deeper_than(v, c.depth)) << c.text;
    if (c.depth > 0) {
      EXPECT_TRUE(js_json::deeper_than(v, c.depth - 1)) << c.text;
    }
  }
}

// What the node table records for a parsed value: non-finite numbers have no JSON form.
Value comparable(const Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return "non-finite";
  if (!v.is_structured()) return v;
  Value out = v;
  for (auto& member : out) member = comparable(member);
  return out;
}

TEST(JsJson, ParsesConfigTextsAsNodeDoes) {
  const Value table = test::load_data_json("js/json_parse.json");
  ASSERT_GT(table["cases"].size(), 20u);
  for (const Value& c : table["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const std::optional<Value> parsed = js_json::parse(text);
    if (text.find("1e999") != std::string::npos) {
      // Known departure: JSON.parse reads a number past the double range as Infinity; the
      // reader refuses the whole text.
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_EQ(parsed.has_value(), c["node"]["ok"].get<bool>());
    if (parsed) {
      EXPECT_EQ(comparable(*parsed), c["node"]["value"]);
    }
  }
}

}  // namespace
}  // namespace qvn
