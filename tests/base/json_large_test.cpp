#include "base/json_large.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/random_json.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

constexpr int kDepth = 128;

// Long enough to be lifted out of the text.
std::string long_text(char c, std::size_t n = 5000) { return std::string(n, c); }

// The general reader is the reference: same value, same refusals.
void expect_same_as_parse(const std::string& text) {
  const auto fast = json::parse_large(text, kDepth);
  const auto general = json::parse(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << text.substr(0, 200);
  if (fast) {
    EXPECT_EQ(*fast, *general) << text.substr(0, 200);
  }
}

TEST(JsonLarge, LongStringsComeBackInTheirPlacesAndEveryOtherTextAsTheGeneralReaderReadsIt) {
  const std::string a = long_text('a');
  const std::string b = long_text('b', 1024);
  const std::string e = "\xc3\xa9" + long_text('e');  // valid UTF-8, not ASCII
  const std::vector<std::string> texts = {
      R"({"kind":"write","contentB64":")" + a + R"(","path":"x"})",
      R"({")" + a + R"(":")" + b + R"(","z":[")" + e + R"(",1,-2,3.5e2,null,true]})",
      '"' + a + '"',
      R"([")" + a + R"(",")" + a + R"("])",
      // A repeated key keeps its last value, lifted or not.
      R"({"k":")" + a + R"(","k":"short"})",
      R"({"k":"short","k":")" + b + R"("})",
      // Escapes, control characters and invalid UTF-8 leave the literal to the general reader.
      R"({"c":")" + a + R"(\n\u00e9\ud83d\ude00"})",
      "{\"c\":\"" + a + "\x01\"}",
      "{\"c\":\"" + a + "\xff\"}",
      R"({"c":")" + a + R"(\ud800"})",
      // Numbers past the double range are infinities, as JSON.parse reads them.
      R"({"c":")" + a + R"(","n":1e400,"m":-1e999})",
      // Not JSON.
      R"({"c":")" + a + R"(",})",
      R"({"c":")" + a + R"("} x)",
      R"({"c":")" + a,
      R"({"c":")" + a + R"(" "d":1})",
      R"({")" + a + R"("})",
      "[\"" + a + "\"",
      "",
  };
  for (const auto& text : texts) expect_same_as_parse(text);
}

TEST(JsonLarge, NestingPastTheBoundIsRefusedBeforeParsing) {
  const std::string a = long_text('a');
  const std::string ok = std::string(kDepth, '[') + '"' + a + '"' + std::string(kDepth, ']');
  const std::string deep = std::string(kDepth + 1, '[') + '"' + a + '"' + std::string(kDepth + 1, ']');
  // Brackets inside a string count for nothing.
  const std::string quoted = R"({"t":")" + std::string(300, '[') + a + R"("})";
  EXPECT_TRUE(json::parse_large(ok, kDepth));
  EXPECT_FALSE(json::parse_large(deep, kDepth));
  EXPECT_EQ(json::parse_large(quoted, kDepth), json::parse(quoted));
}

// Random request-like values with long texts put in, and near-misses made by mangling them.
TEST(JsonLarge, RandomFramesAndNearMissesReadAsTheGeneralReaderReadsThem) {
  test::RandomJson random(43);
  for (int i = 0; i < 400; ++i) {
    Value value = random.object(3);
    value["contentB64"] = long_text(static_cast<char>('A' + random.pick(26)), 1000 + random.pick(3000));
    value[long_text('k', 1100)] = Value::array({long_text('v', 2000), random.value(2)});
    const std::string text = json::dump_compact(value);
    expect_same_as_parse(text);
    expect_same_as_parse(random.mangle(text));
  }
}

}  // namespace
}  // namespace qvn
