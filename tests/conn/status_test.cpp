/*
 * Pins how a StatusKind, its code name and its displayed text belong together, and how an
 * authentication close reason becomes a status. A fixed status carries no argument, while a
 * composed one keeps its argument in a field of its own beside the text. The numbers of both
 * enumerations are part of what is checked, since the second test reaches them by cast.
 */
#include "conn/status.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(Status, FixedTextsAndCodeNames) {
  const std::vector<std::tuple<StatusKind, std::string, std::string>> cases = {
      {StatusKind::api_key_expired, "api_key_expired", "API key 가 만료되었습니다 — 새 키를 발급해 설정에 넣으세요"},
      {StatusKind::bridge_scope_required, "bridge_scope_required",
       "이 API key 에는 'bridge' 스코프가 없습니다 — bridge 스코프 키를 발급해 설정에 넣으세요"},
      {StatusKind::connecting, "connecting", "연결 중\u2026"},
      {StatusKind::reconnecting, "reconnecting", "끊김 \u2014 재연결 대기"},
      {StatusKind::closed, "closed", "종료"},
      {StatusKind::idle, "idle", "미연결"},
      {StatusKind::device_conflict, "device_conflict",
       "같은 기기 id 로 다른 앱이 이미 연결돼 있습니다 \u2014 실행 중인 다른 Quorvane Companion\u00b7CLI 를 종료하세요"},
  };
  for (const auto& [kind, code, text] : cases) {
    EXPECT_EQ(status::code_name(kind), code);
    EXPECT_EQ(status::fixed(kind), (Status{text, std::nullopt, kind}));
  }
  // This kind has no row above, and only its kind is compared here, not its text.
  EXPECT_EQ(status::auth_close(AuthCloseReason::account_deleted).kind, StatusKind::account_deleted);
  EXPECT_EQ(status::code_name(StatusKind::auth_error), "auth_error");
}

TEST(Status, EachCloseReasonIsTheKindOfItsNumber) {
  // The host's codes by number; the first seven are also the close reasons' texts.
  const std::vector<std::string> codes = {
      "api_key_revoked",
      "api_key_invalid",
      "api_key_expired",
      "api_key_inactive",
      "account_disabled",
      "account_deleted",
      "bridge_scope_required",
      "connecting",
      "connected",
      "server_error",
      "reconnecting",
      "closed",
      "idle",
      "auth_error",
      "device_conflict",
  };
  // The index serves as the enumerator's number, so a kind inserted in the middle shifts the later
  // ones and fails here.
  for (std::size_t n = 0; n < codes.size(); ++n) {
    const auto kind = static_cast<StatusKind>(n);
    EXPECT_EQ(status::code_name(kind), codes[n]);
    const auto reason = constants::parse_auth_close(codes[n]);
    // Number 6, bridge_scope_required, is the last close reason. From 7, connecting, the code name
    // must not parse as one.
    if (n > 6) {
      EXPECT_FALSE(reason) << codes[n];
      continue;
    }
    ASSERT_TRUE(reason) << codes[n];
    EXPECT_EQ(static_cast<std::size_t>(*reason), n);
    EXPECT_EQ(status::auth_close(*reason), status::fixed(kind));
  }
}

TEST(Status, ComposedTextsCarryTheirArgument) {
  EXPECT_EQ(status::connected("proj"), (Status{"연결됨: proj", "proj", StatusKind::connected}));
  EXPECT_EQ(status::server_error(""), (Status{"서버 오류: ", "", StatusKind::server_error}));
  // A malformed address shares its kind with a server error, so only the text tells the two apart.
  EXPECT_EQ(status::bad_address("ftp://x"),
            (Status{"서버 주소가 올바르지 않습니다: ftp://x", "ftp://x", StatusKind::server_error}));
  // No prefix is added here: text and argument are the same string.
  EXPECT_EQ(status::auth_error("키 없음"), (Status{"키 없음", "키 없음", StatusKind::auth_error}));
}

}  // namespace
}  // namespace qvn
