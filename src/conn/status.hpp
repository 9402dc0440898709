#pragma once
// What a folder's connection reports to its host: a ready Korean text, its variable part, and
// the kind of change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "conn/constants.hpp"

namespace qvn {

// The kinds in the order of their numbers, each named by the host's code for it: first the close
// reasons (0 to 6), then the connection's own kinds.
#define QVN_STATUS_KINDS(X) \
  QVN_AUTH_CLOSE_REASONS(X) \
  X(connecting)             \
  X(connected)              \
  X(server_error)           \
  X(reconnecting)           \
  X(closed)                 \
  X(idle)                   \
  X(auth_error)             \
  X(device_conflict)

enum class StatusKind : std::uint8_t { QVN_STATUS_KINDS(QVN_ENUMERATOR) };
static_assert(static_cast<int>(StatusKind::connecting) == 7 && static_cast<int>(StatusKind::device_conflict) == 14);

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
// The kind of the same number and its text.
Status auth_close(AuthCloseReason reason);
Status connected(std::string_view folder_name);
Status server_error(std::string_view message);
Status bad_address(std::string_view server_url);
Status auth_error(std::string_view text);

}  // namespace status
}  // namespace qvn
