#pragma once
// What a folder's connection reports to its host: a ready Korean text, its variable part, and
// the kind of change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "conn/constants.hpp"

namespace qvn {

enum class StatusKind : std::uint8_t {
  api_key_revoked = 0,
  api_key_invalid = 1,
  api_key_expired = 2,
  api_key_inactive = 3,
  account_disabled = 4,
  account_deleted = 5,
  bridge_scope_required = 6,
  connecting = 7,
  connected = 8,
  server_error = 9,
  reconnecting = 10,
  closed = 11,
  idle = 12,
  auth_error = 13,
  device_conflict = 14,
};

struct Status {
  std::string text;
  std::optional<std::string> arg;
  StatusKind kind = StatusKind::idle;

  friend bool operator==(const Status&, const Status&) = default;
};

namespace status {

// The host's code for a kind: "api_key_revoked" ... "device_conflict".
std::string_view code_name(StatusKind kind);

// Kinds whose text is fixed: 0 to 7, 10, 11, 12 and 14.
Status fixed(StatusKind kind);
Status auth_close(AuthCloseReason reason);
Status connected(std::string_view folder_name);
Status server_error(std::string_view message);
Status bad_address(std::string_view server_url);
Status auth_error(std::string_view text);

}  // namespace status
}  // namespace qvn
