/*
 * Finds a reason's enumerator by its position in a name table expanded from the same list as the
 * enum itself.
 */
#include "conn/constants.hpp"

#include <array>

namespace qvn::constants {

namespace {
constexpr std::array kReasons = {QVN_AUTH_CLOSE_REASONS(QVN_NAME_TEXT)};
}  // namespace

std::optional<AuthCloseReason> parse_auth_close(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == text) return static_cast<AuthCloseReason>(i);
  return std::nullopt;
}

}  // namespace qvn::constants
