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
  // Object keys come out sorted because the library's default object type orders them, so "b" then
  // "a" is written as "a" then "b". The split literals stop the hex escape from swallowing the
  // following "b".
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
  // Each of the 100000 levels adds one "[" and one "]".
  EXPECT_EQ(text.size(), 200000u);
  EXPECT_TRUE(js_json::deeper_than(deep, 99999));
  EXPECT_FALSE(js_json::deeper_than(deep, 100000));
}

TEST(JsJson, NestingLevelsAreCountedPerBranch) {
  // Only containers count, along the deepest branch: in the fourth text the outer array is 1, the
  // object 2, the inner object 3 and the empty array 4.
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"5", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2],{\"a\":{\"b\":[]}}]", 4}, {"[[],[],[[]]]", 3},
  };
  for (const auto& c : cases) {
    const Value v = Value::parse(c.text);
    EXPECT_FALSE(js_json::deeper_than(v, c.depth)) << c.text;
    // The depth is unsigned, so subtracting 1 from 0 would wrap to the largest value.
    if (c.depth > 0) {
      EXPECT_TRUE(js_json::deeper_than(v, c.depth - 1)) << c.text;
    }
  }
}

// Whether a parsed value is what the node table records: infinities and -0 have no JSON form and
// stand there as the texts "Infinity", "-Infinity" and "-0". The reader's integers carry no sign,
// so an integer zero stands for -0 as well.
bool matches(const Value& ours, const Value& node) {
  // The float check comes first because `get<double>` throws on a non-number. These texts are
  // reserved: a case whose real value is the string "Infinity" could not match.
  if (node == "Infinity" || node == "-Infinity")
    return ours.is_number_float() && std::isinf(ours.get<double>()) && (ours.get<double>() < 0) == (node == "-Infinity");
  // -0.0 compares equal to 0, so only the sign bit tells a floating -0 from 0.
  if (node == "-0") return ours.is_number() && ours == 0 && (ours.is_number_integer() || std::signbit(ours.get<double>()));
  if (!node.is_structured()) return ours == node;
  if (ours.type() != node.type() || ours.size() != node.size()) return false;
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i)
      if (!matches(ours[i], node[i])) return false;
    return true;
  }
  // Sizes are already equal, so finding each recorded key also rules out extra ones. `contains`
  // must run first, since indexing a const object needs the key to exist.
  for (const auto& [key, member] : node.items())
    if (!ours.contains(key) || !matches(ours[key], member)) return false;
  return true;
}

TEST(JsJson, ParsesConfigTextsAsNodeDoes) {
  const Value table = test::load_data_json("js/json_parse.json");
  // Without this minimum, an empty table would pass with nothing checked.
  ASSERT_GT(table["cases"].size(), 20u);
  for (const Value& c : table["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const std::optional<Value> parsed = js_json::parse(text);
    ASSERT_EQ(parsed.has_value(), c["node"]["ok"].get<bool>());
    if (parsed) {
      EXPECT_TRUE(matches(*parsed, c["node"]["value"])) << parsed->dump() << " vs " << c["node"]["value"].dump();
    }
  }
}

}  // namespace
}  // namespace qvn
