#pragma once
// Fixed values of the bridge protocol.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn {

// The reasons the service gives, with close code 1008, when it refuses the API key or the
// account, in the order of their numbers; each reason's text is its name. The status kinds 0 to 6
// are made from this same list (conn/status.hpp), so a reason and its kind cannot drift apart.
#define QVN_AUTH_CLOSE_REASONS(X) \
  X(api_key_revoked)              \
  X(api_key_invalid)              \
  X(api_key_expired)              \
  X(api_key_inactive)             \
  X(account_disabled)             \
  X(account_deleted)              \
  X(bridge_scope_required)
// For the lists above and in conn/status.hpp: an enumerator, and the name as text.
#define QVN_ENUMERATOR(name) name,
#define QVN_NAME_TEXT(name) std::string_view(#name),

enum class AuthCloseReason : std::uint8_t { QVN_AUTH_CLOSE_REASONS(QVN_ENUMERATOR) };
static_assert(static_cast<int>(AuthCloseReason::bridge_scope_required) == 6);

namespace constants {

inline constexpr std::uint16_t kPolicyClose = 1008;
inline constexpr std::uint16_t kAbnormalClose = 1006;
inline constexpr std::string_view kDeviceConflict = "device_conflict";

// The reason with exactly this text (case-sensitive, untrimmed), else nothing.
std::optional<AuthCloseReason> parse_auth_close(std::string_view text);

}  // namespace constants
}  // namespace qvn
