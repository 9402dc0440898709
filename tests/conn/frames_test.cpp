/*
 * Checks the functions that build and read the connection's frames, along with two small text
 * helpers for folder names and close reasons. Built frames are compared as printed text, which
 * pins member names, order and omissions at once. Received frames are sorted by their type member
 * alone, and malformed ones end in a fallback value or an empty result instead of an exception.
 */
#include "conn/frames.hpp"

#include <gtest/gtest.h>

#include "conn/constants.hpp"

namespace qvn {
namespace {

using nlohmann::json;

TEST(Frames, HelloPrintsSortedMembersAndOmitsAnEmptyHostId) {
  const auto full = frames::hello("dev", "label", "proj", std::string("h"), std::string("inst"), {"read", "write"});
  EXPECT_EQ(full.dump(),
            R"({"authClose":true,"capabilities":["read","write"],"deviceId":"dev","folderName":"proj","hostId":"h",)"
            R"("instanceId":"inst","label":"label","type":"bridge_hello"})");
  // An empty host id is left out just like an absent instance id, so neither appears as an empty
  // string.
  const auto bare = frames::hello("dev", "라벨", "proj", std::string(), std::nullopt, {});
  EXPECT_FALSE(bare.contains("hostId"));
  EXPECT_FALSE(bare.contains("instanceId"));
  EXPECT_EQ(bare["label"].dump(-1, ' ', false), "\"라벨\"");
}

TEST(Frames, ResultEnvelopeCarriesTheReqIdAsReceivedAndTheDuration) {
  const auto failure = BridgeResult::failure("no");
  // Without an id the reqId member is missing altogether, while an id of JSON null, tried below,
  // is carried as null.
  EXPECT_EQ(frames::result_envelope(std::nullopt, 7, failure).dump(),
            R"({"result":{"durationMs":7,"error":"no","ok":false},"type":"bridge_result"})");
  for (const json& id : {json(42), json("abc"), json(nullptr), json({{"a", 1}})})
    EXPECT_EQ(frames::result_envelope(id, 0, BridgeResult::success())["reqId"], id);
}

TEST(Frames, ClassifyByTypeOnly) {
  EXPECT_TRUE(std::holds_alternative<frames::Ready>(frames::classify({{"type", "bridge_ready"}})));
  EXPECT_TRUE(std::holds_alternative<frames::Exec>(frames::classify({{"type", "bridge_exec"}})));
  for (const json& other : {json({{"type", "Bridge_Ready"}}), json({{"type", 1}}), json::array(), json(3), json::object()})
    EXPECT_TRUE(std::holds_alternative<frames::Other>(frames::classify(other))) << other;
  // A missing message, or one that is not a string, still makes the frame an Error, with empty
  // text.
  const std::vector<std::pair<json, std::string>> errors = {
      {{{"type", "error"}, {"message", "m"}}, "m"}, {{{"type", "error"}}, ""}, {{{"type", "error"}, {"message", 5}}, ""}};
  for (const auto& [frame, message] : errors)
    EXPECT_EQ(std::get<frames::Error>(frames::classify(frame)).message, message);
}

TEST(Notice, ParsesOnlyUsableApprovalNotices) {
  // Task and tool are taken as JSON, so a case can also pass a number where a string belongs.
  const auto make = [](json task, json tool, json kind = "approval_pending") {
    return json{{"type", "bridge_notice"}, {"notice", kind}, {"taskId", task}, {"toolName", tool}};
  };
  // For task ids, 7 characters are too few and 65 too many, and underscores, accented letters and
  // a trailing newline are refused. A tool name of nothing but blanks and control characters has
  // nothing left after cleaning.
  const std::vector<json> unusable = {
      make("abcdefgh", "x", "approval_pending "), make("abcdefg", "x"), make(std::string(65, 'a'), "x"),
      make("abcd_efgh", "x"), make("abcdéfgh", "x"), make("abcdefgh\n", "x"), make("abcdefgh", " \t\x01 "),
      make("abcdefgh", 3), make(12345678, "x"),
  };
  for (const auto& frame : unusable) EXPECT_FALSE(notice::parse_notice(frame)) << frame;

  // Names are cut at 100. After 99 letters the emoji counts for more than the one place left, so
  // it is dropped whole, not split. The last literal is in two parts because b would otherwise be
  // read as a digit of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cleaned = {
      {std::string(150, 'a'), std::string(100, 'a')},
      {std::string(99, 'b') + "😀", std::string(99, 'b')},
      {"\xC2\x85tool", "\xC2\x85tool"},
      {" a\x7f" "b\n", "ab"},
  };
  for (const auto& [tool, expected] : cleaned) {
    const auto n = notice::parse_notice(make("Task-1234", tool));
    ASSERT_TRUE(n) << tool;
    EXPECT_EQ(n->tool_name, expected);
    EXPECT_EQ(n->task_id, "Task-1234");
  }
}

TEST(Platform, FolderNameIsTheLastNonEmptyComponent) {
  // Both kinds of slash separate components, and a path made of nothing but separators comes back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/a/proj/", "proj"}, {"C:\\work\\repo", "repo"}, {"/", "/"}, {"", ""}, {"//\\", "//\\"}, {"x", "x"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(platform::folder_name_of(path), name) << path;
}

TEST(AuthCloseReason, OnlyTheSevenExactTexts) {
  EXPECT_EQ(constants::parse_auth_close("api_key_revoked"), AuthCloseReason::api_key_revoked);
  EXPECT_EQ(constants::parse_auth_close("bridge_scope_required"), AuthCloseReason::bridge_scope_required);
  // The match is exact: other letter case or a trailing space gives no reason.
  for (const char* other : {"API_KEY_REVOKED", "device_conflict", "", "api_key_revoked "})
    EXPECT_FALSE(constants::parse_auth_close(other)) << other;
}

}  // namespace
}  // namespace qvn
