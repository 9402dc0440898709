/*
 * Checks how BridgeMsg::from_json turns JSON frames, well formed or not, into typed records. The
 * table test parses each listed text and passes the result to expect_record, which compares the
 * record field by field, mostly as optional strings. Values built by hand cover cases that parsing
 * cannot produce, and a further test probes the nesting limit from both sides. The random test has
 * no expected records, so it holds each frame only to the invariants in expect_sound.
 */
#include "core/msg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/js/js_json.hpp"
#include "core/js/js_number.hpp"
#include "support/data_table.hpp"
#include "support/random_json.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;

// A null in the table means the field must be absent. A value of another non-string type makes get
// throw, so a malformed table row fails the test instead of counting as absent.
std::optional<std::string> text_or_null(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// Numbers are compared by their JavaScript text because NaN never equals NaN as a double, while
// two equal texts match.
std::optional<std::string> number_text(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return js_number::to_string(*v);
}

// An absent member gives nullopt, while a member that holds JSON null gives a text, so the
// comparison can tell the two apart.
std::optional<std::string> value_text(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  return js_json::stringify(*v);
}

void expect_record(const BridgeMsg& m, const Value& rec) {
  // The table writes null for a kind that is not recognised, and kind_name gives an empty string
  // for ToolKind::unknown, so null is mapped to "" here.
  const std::string expected_kind = rec.at("kind").is_null() ? "" : rec.at("kind").get<std::string>();
  EXPECT_EQ(msg::kind_name(m.kind), expected_kind);
  EXPECT_EQ(m.kind_text, rec.at("kind_text").get<std::string>());
  EXPECT_EQ(m.path, text_or_null(rec.at("path")));
  EXPECT_EQ(m.folder, text_or_null(rec.at("folder")));
  EXPECT_EQ(m.contentB64, text_or_null(rec.at("contentB64")));
  EXPECT_EQ(m.command, text_or_null(rec.at("command")));
  EXPECT_EQ(m.op, text_or_null(rec.at("op")));
  EXPECT_EQ(m.taskId, text_or_null(rec.at("taskId")));
  EXPECT_EQ(m.pattern, rec.at("pattern").get<std::string>());
  EXPECT_EQ(m.glob, text_or_null(rec.at("glob")));
  EXPECT_EQ(number_text(m.maxResults), text_or_null(rec.at("maxResults")));
  // Entries can be null too. They stay in the list as nullopt, since dropping one would shift the
  // paths after it and hide a difference in position.
  std::vector<std::optional<std::string>> paths;
  for (const auto& p : rec.at("paths")) paths.push_back(text_or_null(p));
  EXPECT_EQ(m.paths, paths);
  EXPECT_EQ(m.reqId, text_or_null(rec.at("reqId")));
  EXPECT_EQ(number_text(m.expiresAt), text_or_null(rec.at("expiresAt")));
  EXPECT_EQ(m.op_text, rec.at("op_text").get<std::string>());
  EXPECT_EQ(m.ignoreCase, rec.at("ignoreCase").get<bool>());
  EXPECT_EQ(value_text(m.actions), text_or_null(rec.at("actions")));
  EXPECT_EQ(value_text(m.sitePolicy), text_or_null(rec.at("sitePolicy")));
  EXPECT_EQ(value_text(m.approvedHosts), text_or_null(rec.at("approvedHosts")));
  EXPECT_EQ(value_text(m.approvedUploads), text_or_null(rec.at("approvedUploads")));
  const auto bad = text_or_null(rec.at("bad_field"));
  EXPECT_EQ(m.bad_field ? std::optional<std::string>(*m.bad_field) : std::nullopt, bad);
}

// Each frame of the node-generated table is parsed and read, and must give the record that a
// JavaScript reader derives from node's JSON.parse of the same text.
TEST(BridgeMsg, ReadsFramesLikeJavaScript) {
  const auto table = test::load_data_json("coercion_table.json");
  // An empty or cut-off table would let the loop below pass without testing anything.
  ASSERT_GT(table.at("frames").size(), 500u);
  for (const auto& row : table.at("frames")) {
    const auto text = row.at("text").get<std::string>();
    SCOPED_TRACE(text);
    const auto frame = json::parse(text);
    // Texts that JavaScript rejects must be rejected here as well. Such rows have no record to
    // compare, and a disagreement ends the test before a missing frame could be read.
    ASSERT_EQ(frame.has_value(), row.at("parses").get<bool>());
    if (frame) expect_record(BridgeMsg::from_json(*frame), row.at("record"));
  }
}

// The one-byte values are part of the protocol between the core's modules.
TEST(BridgeMsg, KindNamesAndValues) {
  // The position in this list is the expected numeric value, so "exec" must be 0, "list" 3 and
  // "browser" 12. Inserting a kind anywhere but at the end would change the values after it.
  const std::array<const char*, 13> names{"exec",     "read",       "write",          "list",
                                          "listAll",  "delete",     "task_end",       "worktree",
                                          "folders",  "lsp_diagnostics", "code_nav", "test_runner",
                                          "browser"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ToolKind kind = msg::kind_from_name(names[i]);
    EXPECT_EQ(static_cast<int>(kind), static_cast<int>(i)) << names[i];
    EXPECT_EQ(msg::kind_name(kind), names[i]);
  }
  // Matching is exact: a capital letter, a trailing space or an extra underscore is enough to
  // miss. The word "unknown" is no kind name either, and kind_name never yields it.
  for (const char* other : {"", "Read", "read ", "unknown", "delete_"}) {
    EXPECT_EQ(msg::kind_from_name(other), ToolKind::unknown) << other;
  }
  EXPECT_EQ(static_cast<int>(ToolKind::unknown), 255);
  EXPECT_EQ(msg::kind_name(ToolKind::unknown), "");
}

// Values that no JSON text yields but a caller can build: NaN is falsy like in JavaScript,
// infinities are ordinary non-zero numbers, binary data is an object-like wrong type.
TEST(BridgeMsg, ValuesBuiltInProcess) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  // One value meets several rules here: kind, pattern and op turn it into the text "NaN", path and
  // maxResults drop it as falsy, and expiresAt keeps the number. None of these counts as a wrong
  // type, so bad_field stays empty.
  const auto m = BridgeMsg::from_json(Value{{"kind", nan}, {"path", nan}, {"pattern", nan}, {"op", nan},
                                           {"maxResults", nan}, {"expiresAt", nan}, {"ignoreCase", nan}});
  EXPECT_EQ(m.kind_text, "NaN");
  EXPECT_EQ(m.kind, ToolKind::unknown);
  EXPECT_FALSE(m.path);
  EXPECT_EQ(m.pattern, "NaN");
  EXPECT_EQ(m.op_text, "NaN");
  EXPECT_FALSE(m.maxResults);
  ASSERT_TRUE(m.expiresAt);
  EXPECT_TRUE(std::isnan(*m.expiresAt));
  EXPECT_FALSE(m.ignoreCase);
  EXPECT_FALSE(m.bad_field);

  const auto huge = BridgeMsg::from_json(Value{{"maxResults", -inf}, {"expiresAt", inf}});
  EXPECT_EQ(huge.maxResults, -inf);
  EXPECT_EQ(huge.expiresAt, inf);
  EXPECT_FALSE(huge.bad_field);

  // Unlike NaN, infinity is truthy, so a kind that holds it counts as present with the wrong type
  // and is named in bad_field.
  const auto infinite_kind = BridgeMsg::from_json(Value{{"kind", inf}});
  EXPECT_EQ(infinite_kind.kind_text, "Infinity");
  EXPECT_EQ(infinite_kind.bad_field, "kind");

  // The same sort of value is refused for folder, which needs a string, but accepted for actions,
  // which keeps what it receives, even when the binary is empty.
  const auto binary = BridgeMsg::from_json(Value{{"folder", Value::binary({1, 2})}, {"actions", Value::binary({})}});
  EXPECT_EQ(binary.bad_field, "folder");
  EXPECT_TRUE(binary.actions);

  // A discarded value is read as if the member were missing: its text is "undefined" and nothing
  // is reported as bad.
  const auto discarded = BridgeMsg::from_json(Value{{"kind", Value(Value::value_t::discarded)}});
  EXPECT_EQ(discarded.kind_text, "undefined");
  EXPECT_FALSE(discarded.bad_field);
}

// Builds arrays inside one another, so nested(3) is [[[]]]. The library's parser keeps its own
// stack instead of recursing, which lets the tests ask for 100000 levels.
Value nested(std::size_t levels) {
  return Value::parse(std::string(levels, '[') + std::string(levels, ']'));
}

// Deep nesting never reaches a recursive copy: values kept as received are refused beyond the
// nesting limit, and a deep `kind` is only written out (without recursion) into `kind_text`.
TEST(BridgeMsg, DeepNesting) {
  Value frame = {{"kind", "browser"}, {"actions", nested(BridgeMsg::kMaxNesting)}};
  const auto at_limit = BridgeMsg::from_json(frame);
  EXPECT_FALSE(at_limit.bad_field);
  EXPECT_TRUE(at_limit.actions);

  // The object adds one level around kMaxNesting arrays, which makes this the smallest value
  // beyond the limit.
  frame["sitePolicy"] = Value::object({{"a", nested(BridgeMsg::kMaxNesting)}});
  frame["approvedUploads"] = nested(100000);
  const auto over = BridgeMsg::from_json(frame);
  // Two members are too deep but bad_field holds one name. It is sitePolicy, although
  // approvedUploads sorts before it in the object, so the choice does not follow key order. The
  // actions value, exactly at the limit, is kept.
  EXPECT_EQ(over.bad_field, "sitePolicy");
  EXPECT_FALSE(over.sitePolicy);
  EXPECT_FALSE(over.approvedUploads);
  EXPECT_TRUE(over.actions);

  const auto deep_kind = BridgeMsg::from_json(Value{{"kind", nested(100000)}});
  EXPECT_EQ(deep_kind.bad_field, "kind");
  // 100000 opening and 100000 closing brackets, with no commas or spaces between them.
  EXPECT_EQ(deep_kind.kind_text.size(), 200000u);
}

// Arbitrary values, built at random and by mangling real frames, always give a record whose
// `bad_field` names a member that is really there.
void expect_sound(const Value& frame) {
  // Declared outside the macro, whose own block would otherwise end the variable's life before the
  // checks below.
  BridgeMsg m;
  ASSERT_NO_THROW(m = BridgeMsg::from_json(frame));
  EXPECT_LE(m.paths.size(), BridgeMsg::kMaxPaths);
  if (m.kind != ToolKind::unknown) {
    EXPECT_EQ(m.kind_text, msg::kind_name(m.kind));
  }
  if (m.bad_field) {
    ASSERT_TRUE(frame.is_object());
    EXPECT_TRUE(frame.contains(*m.bad_field)) << *m.bad_field;
  }
  const BridgeMsg copy = m;  // the whole record copies; code navigation relies on it
  EXPECT_EQ(copy.kind_text, m.kind_text);
}

TEST(BridgeMsg, ArbitraryValuesGiveARecord) {
  test::RandomJson gen(20261216);
  // The seed is fixed, so a failing frame comes back on the next run. Every fifth round, 300 of
  // the 1500, uses gen.value instead of gen.object, because from_json must also cope with a frame
  // that is not an object.
  for (int i = 0; i < 1500; ++i) expect_sound(i % 5 == 0 ? gen.value(4) : gen.object(4));

  const auto table = test::load_data_json("coercion_table.json");
  const auto& frames = table.at("frames");
  for (int i = 0; i < 3000; ++i) {
    const auto text = gen.mangle(frames[gen.pick(frames.size())].at("text").get<std::string>());
    // A mangled text may no longer be JSON. Those are passed over, since only a parsed frame can
    // reach from_json.
    if (const auto frame = json::parse(text)) expect_sound(*frame);
  }
}

}  // namespace
}  // namespace qvn
