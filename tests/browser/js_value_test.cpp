/*
 * Checks the conversions in js_value against JavaScript's own rules. String-to-number and
 * lower-casing are replayed from a recorded table of cases, while the other tests use small
 * hand-written tables and single values. Where a function takes a pointer, nullptr is tried beside
 * a JSON null, because the two can give different results. Doubles from the recorded table are
 * compared as bit patterns through bits_of, not with ==.
 */
#include "browser/js_value.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/data_table.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing bits tells -0 (8000000000000000) from 0 and lets NaN equal NaN, neither of which ==
// does. Every NaN is first folded into one pattern.
std::string bits_of(double v) {
  if (std::isnan(v)) v = kNaN;  // node writes the canonical NaN
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return buf;
}

TEST(JsValue, StringToNumberAndLowerCaseMatchNode) {
  const std::size_t noted = test::for_each_oracle_case("browser/js_value.json", 150, [](const Value& c) {
    const auto text = c["args"][0].get<std::string>();
    if (c["fn"] == "string_to_number") {
      EXPECT_EQ(bits_of(js_value::string_to_number(text)), c["expect"].get<std::string>()) << c.dump();
    } else {
      EXPECT_EQ(js_value::js_to_lower(text), c["expect"].get<std::string>()) << c.dump();
    }
  });
  EXPECT_GT(noted, 0u);  // the radix accumulation departs from JavaScript on some long literals
}

TEST(JsValue, NumberToString) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0"}, {-0.0, "0"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {0.000001, "0.000001"},
      {0.0000001, "1e-7"}, {123.456, "123.456"}, {9007199254740992.0, "9007199254740992"}, {-1.5, "-1.5"},
      {kNaN, "NaN"}, {kInf, "Infinity"}, {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_value::number_to_string(c.x), c.text) << c.text;
}

TEST(JsValue, ToNumberOfValues) {
  const Value five_array = Value::array({5});
  EXPECT_TRUE(std::isnan(js_value::js_number(nullptr)));
  EXPECT_TRUE(std::isnan(js_value::js_number(&five_array)));  // deliberately not via "5"
  const Value empty_array = Value::array();
  EXPECT_TRUE(std::isnan(js_value::js_number(&empty_array)));
  const Value object = Value::object();
  EXPECT_TRUE(std::isnan(js_value::js_number(&object)));
  const Value null_value;
  EXPECT_EQ(js_value::js_number(&null_value), 0);
  // The text is trimmed and read as hexadecimal, 1 * 16 + 15 = 31. The largest 64-bit unsigned
  // value has no exact double and rounds up to 2^64, hence the 18446744073709551616.0 below.
  const Value yes = true, no = false, text = " 0x1F ", big = std::uint64_t{18446744073709551615u}, neg = -3;
  EXPECT_EQ(js_value::js_number(&yes), 1);
  EXPECT_EQ(js_value::js_number(&no), 0);
  EXPECT_EQ(js_value::js_number(&text), 31);
  EXPECT_EQ(js_value::js_number(&big), 18446744073709551616.0);
  EXPECT_EQ(js_value::js_number(&neg), -3);
}

TEST(JsValue, ToStringAndStrOf) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"([1,null,"a"])", "1,,a"},
      {R"([[1,[2,null]],true,{}])", "1,2,,true,[object Object]"},
      {R"({"a":1})", "[object Object]"},
      {"null", "null"},
      {"false", "false"},
      {"1e21", "1e+21"},
      {"-0.0", "0"},
      {"100.0", "100"},
      {R"("text")", "text"},
      {"[]", ""},
  };
  // Arrays join their elements with commas, nested ones included, and a null element leaves an
  // empty slot: [1,[2,null]] gives "1,2,", so a doubled comma stands before true.
  for (const auto& c : cases) EXPECT_EQ(js_value::js_string(Value::parse(c.json)), c.text) << c.json;
  const Value null_value;
  const Value zero = 0;
  EXPECT_EQ(js_value::str_of(nullptr), "");
  // str_of turns a JSON null into empty text, while js_string gives the word null for it.
  EXPECT_EQ(js_value::str_of(&null_value), "");
  EXPECT_EQ(js_value::str_of(&zero), "0");
}

TEST(JsValue, Truthiness) {
  for (const char* json : {"true", "1", "-0.5", R"("0")", R"(" ")", "[]", "{}", "[0]"}) {
    const Value v = Value::parse(json);
    EXPECT_TRUE(js_value::js_truthy(&v)) << json;
  }
  for (const char* json : {"false", "0", "0.0", "-0.0", R"("")", "null"}) {
    const Value v = Value::parse(json);
    EXPECT_FALSE(js_value::js_truthy(&v)) << json;
  }
  // JSON text has no way to write NaN, so this value is built directly.
  const Value nan = kNaN;
  EXPECT_FALSE(js_value::js_truthy(&nan));
  EXPECT_FALSE(js_value::js_truthy(nullptr));
}

TEST(JsValue, JsonStringLiteral) {
  EXPECT_EQ(js_value::json_string("a\"b\\c\n</script>\u2028"), "\"a\\\"b\\\\c\\n</script>\u2028\"");
  EXPECT_EQ(js_value::json_string(""), "\"\"");
  // The control byte becomes an escape, and the lone byte FF, which is not UTF-8, is replaced by
  // U+FFFD (EF BF BD).
  EXPECT_EQ(js_value::json_string("\x01\xff"), "\"\\u0001\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace qvn
