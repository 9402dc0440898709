#include "conn/constants.hpp"

#include <array>

namespace qvn::constants {

namespace {
constexpr std::array<std::string_view, 7> kReasons = {
    "api_key_revoked",  "api_key_invalid", "api_key_expired",       "api_key_inactive",
    "account_disabled", "account_deleted", "bridge_scope_required",
};
}  // namespace

std::optional<AuthCloseReason> parse_auth_close(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == text) return static_cast<AuthCloseReason>(i);
  return std::nullopt;
}

}  // namespace qvn::constants
