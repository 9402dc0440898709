/*
 * Checks how Obj and Json values are built, read back and written as JSON text. A table generated
 * with Node drives the first test: from_description rebuilds the described values, and
 * result::write_json must give the expected text, both alone and as a record member. The remaining
 * tests fix the order of members, escaping, numbers JSON cannot hold, and truthiness. Obj keeps
 * insertion order while nlohmann::json sorts its keys, so whole strings are compared to catch a
 * change of order.
 */
#include "browser/obj.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "browser/browser_kind.hpp"
#include "core/js/js_json.hpp"
#include "support/data_table.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

// Doubles travel as hex bit patterns because JSON text cannot carry NaN or infinity;
// 3ff0000000000000, for example, gives 1.0.
double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

// A value description of the node table (tools/gen_stringify_table.js) as a result value.
Json from_description(const Value& desc) {
  // Anything but an object stands for itself and needs no decoding.
  if (!desc.is_object()) return Json(desc);
  if (desc.contains("num")) return Json(from_bits(desc["num"].get<std::string>()));
  if (desc.contains("plain")) return Json(desc["plain"]);
  if (desc.contains("list")) {
    Json::List items;
    for (const auto& item : desc["list"]) items.push_back(from_description(item));
    return Json(std::move(items));
  }
  // Members come as an array of key and value pairs, since a JSON object would have sorted them by
  // key before they reached Obj.
  Obj obj;
  for (const auto& member : desc["obj"]) obj.set(member[0].get<std::string>(), from_description(member[1]));
  return Json(std::move(obj));
}

// Text arrives in the system through a JSON reader that puts U+FFFD for an escaped lone surrogate.
Value read_text(const Value& arg) {
  // The argument is a string holding JSON text, so it needs a parse of its own; a failure is
  // recorded and null takes its place.
  const auto parsed = js_json::parse(arg.get<std::string>());
  EXPECT_TRUE(parsed) << arg;
  return parsed.value_or(Value());
}

TEST(Obj, RendersAsNodeStringifyOnGeneratedTable) {
  const std::size_t noted = test::for_each_oracle_case("browser/stringify.json", 600, [](const Value& c) {
    const auto fn = c["fn"].get<std::string>();
    const Value& arg = c["args"][0];
    Json value;
    if (fn == "number") {
      value = Json(from_bits(arg.get<std::string>()));
    } else if (fn == "string") {
      value = Json(read_text(arg));
    } else {
      value = from_description(read_text(arg));
    }
    std::string text;
    result::write_json(value, text);
    EXPECT_EQ(text, c["expect"].get<std::string>()) << c.dump();
    // Inside a record the value reads the same.
    EXPECT_EQ(Obj::of({{"v", value}}).to_json_string(), "{\"v\":" + c["expect"].get<std::string>() + "}");
  });
  EXPECT_GT(noted, 0u);  // lone surrogates are covered
}

TEST(Obj, SetKeepsPlaceOfExistingKey) {
  Obj o;
  o.set("i", 1).set("ok", false).set("error", "x");
  // Setting ok and i again changes their values but not their places, so i stays first though it
  // was written last.
  o.set("ok", true).set("i", 2);
  EXPECT_EQ(o.to_json_string(), R"({"i":2,"ok":true,"error":"x"})");
  EXPECT_EQ(Obj::of({{"a", 1}, {"b", 2}, {"a", 3}}).to_json_string(), R"({"a":3,"b":2})");
  EXPECT_EQ(Obj().to_json_string(), "{}");
  EXPECT_EQ(Obj::of({{"Ok", 1}, {"ok", 2}}).size(), 2u);  // keys compare by bytes
}

TEST(Obj, NestedRecordsKeepTheirOrderAndPlainObjectsSort) {
  const Obj inner = Obj::of({{"z", 1}, {"a", 2}});
  Obj o;
  o.set("list", std::vector<Obj>{inner, Obj()});
  // A plain JSON value is already sorted when it is stored, so its a comes before z, whereas inner
  // keeps z first.
  o.set("plain", Value::parse(R"({"z":1,"a":[{"y":2,"b":3}]})"));
  o.set("empty", Json::List{});
  o.set("nested", inner);
  EXPECT_EQ(o.to_json_string(),
            R"({"list":[{"z":1,"a":2},{}],"plain":{"a":[{"b":3,"y":2}],"z":1},"empty":[],"nested":{"z":1,"a":2}})");
  // As a plain value the order is lost: keys sort.
  EXPECT_EQ(o.to_value().dump(),
            R"({"empty":[],"list":[{"a":2,"z":1},{}],"nested":{"a":2,"z":1},"plain":{"a":[{"b":3,"y":2}],"z":1}})");
  EXPECT_EQ(browser_kind::json_value(Json(inner)).dump(), R"({"a":2,"z":1})");
  EXPECT_EQ(browser_kind::json_value(Json(Json::List{Json(inner), Json("s")})).dump(), R"([{"a":2,"z":1},"s"])");
}

TEST(Obj, EscapesKeysAndStringsAsJavaScript) {
  // The quote, the backslash, the newline and 1F are escaped; 7F, é and U+2028 pass through
  // unchanged.
  const Obj o = Obj::of({{"q\"b\\n\n\x1f", "é\"\\\n\x1f\x7f\u2028"}});
  EXPECT_EQ(o.to_json_string(), "{\"q\\\"b\\\\n\\n\\u001f\":\"é\\\"\\\\\\n\\u001f\x7f\u2028\"}");
  // Bytes that are not UTF-8 become U+FFFD rather than breaking the text.
  EXPECT_EQ(Obj::of({{"k", std::string("a\xff")}}).to_json_string(), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

TEST(Obj, NumbersNeverHoldNaNOrInfinity) {
  const Obj o = Obj::of({{"a", std::numeric_limits<double>::quiet_NaN()},
                         {"b", -std::numeric_limits<double>::infinity()},
                         {"c", -0.0}});
  // The NaN is already null when read back, so the replacement does not wait for writing.
  EXPECT_TRUE(o.get("a")->is_null());
  EXPECT_EQ(o.to_json_string(), R"({"a":null,"b":null,"c":0})");
  EXPECT_EQ(Obj::of({{"u", std::uint32_t{4294967295}}, {"i", -5}, {"d", 2.5}}).to_json_string(),
            R"({"u":4294967295,"i":-5,"d":2.5})");
}

TEST(Obj, TruthinessOfMembers) {
  Obj o;
  o.set("zero_text", "0").set("zero", 0).set("nan_float", 0.0).set("empty_list", Json::List{});
  o.set("empty_obj", Obj()).set("empty_text", "").set("null", Value()).set("false", false);
  o.set("plain_empty_array", Value::array()).set("one", 1u).set("neg", -0.5);
  // Empty lists and records count as true, as in JavaScript, and so does the text "0", while the
  // number 0 does not.
  for (const char* key : {"zero_text", "empty_list", "empty_obj", "plain_empty_array", "one", "neg"}) {
    EXPECT_TRUE(o.truthy(key)) << key;
  }
  for (const char* key : {"zero", "nan_float", "empty_text", "null", "false", "missing"}) {
    EXPECT_FALSE(o.truthy(key)) << key;
  }
  EXPECT_EQ(o.get("missing"), nullptr);
}

}  // namespace
}  // namespace qvn
