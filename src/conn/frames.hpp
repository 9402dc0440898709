#pragma once
// The JSON frames of the bridge session: the three that the connection sends and the
// classification of those it receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "conn/notice.hpp"
#include "core/tool_output.hpp"

namespace qvn {
namespace frames {

// The "bridge_hello" object. host_id is sent only when given and not empty.
nlohmann::json hello(std::string_view device_id, std::string_view label, std::string_view folder_name,
                     const std::optional<std::string>& host_id, const std::optional<std::string>& instance_id,
                     const std::vector<std::string>& capabilities);

// The "bridge_result" object: `reqId` only when the request frame had one (any JSON value), and
// `result` holding `durationMs` together with the members of the tool result.
nlohmann::json result_envelope(const std::optional<nlohmann::json>& req_id, std::uint64_t duration_ms,
                               const BridgeResult& result);

// The "bridge_event" object of kind "browser_control".
nlohmann::json browser_control(bool user);

struct Ready {};
struct Error {
  std::string message;
};
struct NoticeFrame {
  std::optional<Notice> notice;  // nothing when the notice is not usable
};
struct Exec {};
struct Other {};
using Incoming = std::variant<Ready, Error, NoticeFrame, Exec, Other>;

Incoming classify(const nlohmann::json& frame);

}  // namespace frames

namespace platform {

// The last non-empty component of a path split at "/" and "\", for display; the whole path when
// it has none.
std::string folder_name_of(std::string_view path);

}  // namespace platform
}  // namespace qvn
