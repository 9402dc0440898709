/*
 * Builds the Status values reported to the host. A kind either has one constant sentence and no
 * argument, or a text with a variable part that is also kept on its own in arg. The public
 * functions choose between the two ways, and a separate table turns a kind into the host's code
 * for it. Nothing here changes state, so calls do not depend on each other.
 */
#include "conn/status.hpp"

#include <array>
#include <stdexcept>

namespace qvn::status {

namespace {

// Expanded from the same list as the enum, so a name's position is the number of its kind;
// code_name indexes by that.
constexpr std::array kCodes = {QVN_STATUS_KINDS(QVN_NAME_TEXT)};

// The fixed text of a kind; empty for kinds whose text is composed.
std::string_view fixed_text(StatusKind kind) {
  switch (kind) {
    case StatusKind::api_key_revoked:
      return "API key 가 폐기되었습니다 — 새 키를 발급해 설정에 넣으세요";
    case StatusKind::api_key_invalid:
      return "API key 가 없거나 올바르지 않습니다 — 새 키를 발급해 설정에 넣으세요";
    case StatusKind::api_key_expired:
      return "API key 가 만료되었습니다 — 새 키를 발급해 설정에 넣으세요";
    case StatusKind::api_key_inactive:
      return "API key 가 비활성화되었습니다 — 키를 다시 켜거나 새 키를 설정에 넣으세요";
    case StatusKind::account_disabled:
      return "계정이 비활성화되었습니다 — 관리자에게 문의하세요";
    case StatusKind::account_deleted:
      return "계정이 삭제되었습니다 — 관리자에게 문의하세요";
    case StatusKind::bridge_scope_required:
      return "이 API key 에는 'bridge' 스코프가 없습니다 — bridge 스코프 키를 발급해 설정에 넣으세요";
    case StatusKind::connecting:
      return "연결 중…";
    case StatusKind::reconnecting:
      return "끊김 — 재연결 대기";
    case StatusKind::closed:
      return "종료";
    case StatusKind::idle:
      return "미연결";
    case StatusKind::device_conflict:
      return "같은 기기 id 로 다른 앱이 이미 연결돼 있습니다 — 실행 중인 다른 Quorvane Companion·CLI 를 종료하세요";
    // These kinds end in the empty result, which fixed() answers with a logic_error.
    case StatusKind::connected:
    case StatusKind::server_error:
    case StatusKind::auth_error:
      break;
  }
  return {};
}

// The joining space is added here, so a prefix comes without one: "연결됨:" and "docs" give the text
// "연결됨: docs" and the arg "docs".
Status with_arg(StatusKind kind, std::string_view prefix, std::string_view arg) {
  std::string text(prefix);
  text += ' ';
  text += arg;
  return Status{std::move(text), std::string(arg), kind};
}

}  // namespace

// A number past the last kind makes at() throw std::out_of_range instead of reading beyond the
// table.
std::string_view code_name(StatusKind kind) { return kCodes.at(static_cast<std::size_t>(kind)); }

Status fixed(StatusKind kind) {
  const auto text = fixed_text(kind);
  if (text.empty()) throw std::logic_error("status kind has no fixed text");
  return Status{std::string(text), std::nullopt, kind};
}

// The cast relies on the close reasons standing first in QVN_STATUS_KINDS; a kind put before them
// would give each reason another one's text.
Status auth_close(AuthCloseReason reason) { return fixed(static_cast<StatusKind>(reason)); }

Status connected(std::string_view folder_name) { return with_arg(StatusKind::connected, "연결됨:", folder_name); }

Status server_error(std::string_view message) { return with_arg(StatusKind::server_error, "서버 오류:", message); }

// Shares its kind with server_error, so only the text tells the two apart.
Status bad_address(std::string_view server_url) {
  return with_arg(StatusKind::server_error, "서버 주소가 올바르지 않습니다:", server_url);
}

Status auth_error(std::string_view text) {
  return Status{std::string(text), std::string(text), StatusKind::auth_error};
}

}  // namespace qvn::status
