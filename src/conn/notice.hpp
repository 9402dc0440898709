#pragma once
// Approval notices: the service tells that an agent task waits for the user's approval.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qvn {

struct Notice {
  std::string task_id;    // as received
  std::string tool_name;  // cleaned, 1 to 100 UTF-16 code units
  std::string_view kind = "approval_pending";
};

namespace notice {

// The notice of a "bridge_notice" frame, or nothing when it is not usable.
std::optional<Notice> parse_notice(const nlohmann::json& frame);
// 8 to 64 ASCII letters, digits or "-", nothing trimmed.
bool task_id_ok(std::string_view text);
// The text without U+0000..U+001F and U+007F.
std::string strip_control(std::string_view text);

}  // namespace notice
}  // namespace qvn
