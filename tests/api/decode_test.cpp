/*
 * Checks the step from a status and body to a typed record or an ApiError, with no network
 * involved. Outside the success statuses the kind comes from ApiError::from_status and the body
 * can only add a code and message through decode::server_error. For a success status the envelope
 * decides: success must be the boolean true and data must decode as the requested record. The
 * tests start with those parts and the cleaning of messages in ServerError, then run
 * decode::decode, where they come together.
 */
#include "api/decode.hpp"

#include <gtest/gtest.h>

#include "api/types.hpp"

namespace qvn {
namespace {

// Used with both 200 and 404: the first gives Unsuccessful, the second HttpStatus, and both carry
// this code and message.
constexpr const char* kFailureBody = R"({"success": false, "error": {"code": "not_found", "message": "no such task"}})";

TEST(ApiErrorMapping, StatusesPickTheirVariant) {
  // The rows probe the edges of the 5xx range: 500 and 599 are inside, 499 and 600 outside.
  // Statuses without a variant of their own, even 100 and 302, fall back to HttpStatus.
  const std::pair<std::uint16_t, ApiErrorKind> cases[] = {
      {401, ApiErrorKind::Unauthorized}, {403, ApiErrorKind::Forbidden},     {409, ApiErrorKind::Conflict},
      {429, ApiErrorKind::RateLimited},  {500, ApiErrorKind::ServerFailure}, {503, ApiErrorKind::ServerFailure},
      {599, ApiErrorKind::ServerFailure}, {404, ApiErrorKind::HttpStatus},   {400, ApiErrorKind::HttpStatus},
      {302, ApiErrorKind::HttpStatus},   {499, ApiErrorKind::HttpStatus},    {600, ApiErrorKind::HttpStatus},
      {100, ApiErrorKind::HttpStatus},
  };
  for (const auto& [status, kind] : cases) {
    const auto e = ApiError::from_status(ServerError::create(status, std::nullopt, std::nullopt));
    EXPECT_EQ(e.kind(), kind) << status;
    ASSERT_TRUE(e.server()) << status;
    EXPECT_EQ(e.server()->status(), status);
  }
  // The variants keep their positions: the library interface maps them by number.
  EXPECT_EQ(static_cast<int>(ApiErrorKind::Unsuccessful), 7);
  // Checking two positions catches a variant inserted or moved ahead of either; one added after
  // position 11 changes neither.
  EXPECT_EQ(static_cast<int>(ApiErrorKind::ResponseTooLarge), 11);
}

// The code and message are read only when success is the boolean false. After that each stands
// alone: a code of 7 is dropped while the message "m" beside it is kept.
TEST(ApiServerError, AccountOnlyFromAFailureEnvelope) {
  struct Case {
    const char* body;
    std::optional<std::string> code;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {kFailureBody, "not_found", "no such task"},
      {R"({"success": true, "error": {"code": "c", "message": "m"}})", std::nullopt, std::nullopt},
      {R"({"success": "false", "error": {"code": "c", "message": "m"}})", std::nullopt, std::nullopt},
      {R"({"error": {"code": "c", "message": "m"}})", std::nullopt, std::nullopt},
      {R"({"success": false, "error": "boom"})", std::nullopt, std::nullopt},
      {R"({"success": false, "error": {"code": 7, "message": "m"}})", std::nullopt, "m"},
      {R"({"success": false, "error": {"code": "c", "message": null}})", "c", std::nullopt},
      {R"([false])", std::nullopt, std::nullopt},
      {"Not Found", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // There is no failure path here: an empty or unparsable body still gives an account with the
    // status.
    const auto e = decode::server_error(404, c.body);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), c.code) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
  }
}

TEST(ApiServerError, MessageLosesControlsAndIsCutAtACharacter) {
  // value() insists that a message is present, so an absent one cannot pass for an empty one in
  // the checks below.
  const auto message = [](std::string_view text) {
    return ServerError::create(500, std::nullopt, text).message().value();
  };
  EXPECT_EQ(message(std::string(5000, 'a')), std::string(4096, 'a'));
  // The space after \x7F also ends the hex escape, which would otherwise take the e of "end" as
  // another digit.
  EXPECT_EQ(message("line\none\ttab\r\x7F end"), "lineonetab end");
  // U+0085 and U+009F are controls; U+00A0 and U+00FF are not.
  EXPECT_EQ(message("a\u0085b\u009Fc\u00A0d\u00FF"), "abc\u00A0d\u00FF");
  // A three-byte character that would cross 4096 bytes ends the message before it.
  EXPECT_EQ(message(std::string(4094, 'a') + "한글"), std::string(4094, 'a'));
  // 4093 bytes plus 3 make exactly 4096, so the first character fits and the second is dropped.
  // Starting from 4094, the first would reach 4097 and is left out whole.
  EXPECT_EQ(message(std::string(4093, 'a') + "한글"), std::string(4093, 'a') + "한");
  // A message made only of controls becomes empty but stays present, unlike the absent one in the
  // next check.
  EXPECT_EQ(message("\n\t\x01"), "");
  EXPECT_FALSE(ServerError::create(500, "c", std::nullopt).message());
}

TEST(ApiDecode, EnvelopeOutcomes) {
  struct Case {
    std::uint16_t status;
    const char* body;
    ApiErrorKind kind;
  };
  // Under 200, anything short of a complete envelope with a decodable record is a Decode error,
  // including text after the closing brace, a byte that is not UTF-8 in an unrelated member, and a
  // leading byte order mark, which some JSON parsers skip. The 204 row shows that other 2xx
  // statuses are judged by their envelope too, and a 404 stays HttpStatus even when its body
  // claims success.
  const Case cases[] = {
      {200, R"({"success": "false", "data": {}})", ApiErrorKind::Decode},
      {200, R"({"success": true})", ApiErrorKind::Decode},
      {200, R"({"data": {"tasks": [], "total": 0}})", ApiErrorKind::Decode},
      {200, R"([true])", ApiErrorKind::Decode},
      {200, "not json", ApiErrorKind::Decode},
      {200, R"({"success": true, "data": {"tasks": [], "total": 0}} x)", ApiErrorKind::Decode},
      {200, "{\"success\": true, \"data\": {\"tasks\": [], \"total\": 0}, \"x\": \"\xFF\"}", ApiErrorKind::Decode},
      {200, R"({"success": true, "data": {"tasks": [{"id": "a"}], "total": 1}})", ApiErrorKind::Decode},
      {200, R"({"success": true, "data": null})", ApiErrorKind::Decode},
      {200, "\xEF\xBB\xBF{\"success\": true, \"data\": {\"tasks\": [], \"total\": 0}}", ApiErrorKind::Decode},
      {200, kFailureBody, ApiErrorKind::Unsuccessful},
      {204, R"({"success": false})", ApiErrorKind::Unsuccessful},
      {404, kFailureBody, ApiErrorKind::HttpStatus},
      {404, R"({"success": true, "data": {"tasks": [], "total": 0}})", ApiErrorKind::HttpStatus},
      {401, "", ApiErrorKind::Unauthorized},
      {502, "<html>", ApiErrorKind::ServerFailure},
  };
  for (const auto& c : cases) {
    // Most rows carry data that would decode as a TaskList or fail before data matters, so the
    // kind points at the fault the row is about.
    const auto r = decode::decode<TaskList>(Response{c.status, c.body});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.status << " " << c.body;
  }
}

// The account keeps the status it arrived with, so a failure reported under 200 says 200. A 404
// with plain text still has an account, holding the status alone.
TEST(ApiDecode, FailureCarriesTheServiceAccount) {
  const auto unsuccessful = decode::decode<TaskList>(Response{200, kFailureBody});
  ASSERT_FALSE(unsuccessful);
  EXPECT_EQ(unsuccessful.error().server(), ServerError::create(200, "not_found", "no such task"));

  const auto not_found = decode::decode<TaskDetail>(Response{404, kFailureBody});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().server(), ServerError::create(404, "not_found", "no such task"));

  const auto plain = decode::decode<TaskDetail>(Response{404, "Not Found"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().server(), ServerError::create(404, std::nullopt, std::nullopt));
}

TEST(ApiDecode, SuccessGivesTheRecordAndIgnoresOtherMembers) {
  // The data is in array form, with the tasks first and the total second. Spaces around the
  // envelope, the extra meta member and a null error do no harm, and 201 is accepted like 200.
  const auto r = decode::decode<TaskList>(Response{
      201, R"( {"success": true, "meta": 1, "error": null, "data": [[{"id": "a", "status": "s"}], 1]} )"});
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind());
  ASSERT_EQ(r->tasks.size(), 1u);
  EXPECT_EQ(r->tasks[0].id, "a");
  EXPECT_EQ(r->total, 1u);
}

}  // namespace
}  // namespace qvn
