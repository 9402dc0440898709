#pragma once
// Fixed values of the bridge protocol.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn {

// The reasons the service gives, with close code 1008, when it refuses the API key or the
// account. The numbers are also the status kinds 0 to 6.
enum class AuthCloseReason : std::uint8_t {
  api_key_revoked = 0,
  api_key_invalid = 1,
  api_key_expired = 2,
  api_key_inactive = 3,
  account_disabled = 4,
  account_deleted = 5,
  bridge_scope_required = 6,
};

namespace constants {

inline constexpr std::uint16_t kPolicyClose = 1008;
inline constexpr std::uint16_t kAbnormalClose = 1006;
inline constexpr std::string_view kDeviceConflict = "device_conflict";

// The reason with exactly this text (case-sensitive, untrimmed), else nothing.
std::optional<AuthCloseReason> parse_auth_close(std::string_view text);

}  // namespace constants
}  // namespace qvn
