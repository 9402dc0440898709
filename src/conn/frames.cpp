/*
 * Builds outgoing frames as JSON values and sorts incoming ones by their `type` into the
 * alternatives of `Incoming`, and takes a folder's name from its path. Nothing here keeps state or
 * sends anything.
 */
#include "conn/frames.hpp"

namespace qvn {
namespace frames {

using nlohmann::json;

json hello(std::string_view device_id, std::string_view label, std::string_view folder_name,
           const std::optional<std::string>& host_id, const std::optional<std::string>& instance_id,
           const std::vector<std::string>& capabilities) {
  json frame = {
      {"type", "bridge_hello"},       {"deviceId", device_id},         {"label", label},
      {"folderName", folder_name},    {"capabilities", capabilities}, {"authClose", true},
  };
  if (host_id && !host_id->empty()) frame["hostId"] = *host_id;
  if (instance_id) frame["instanceId"] = *instance_id;
  return frame;
}

json result_envelope(const std::optional<json>& req_id, std::uint64_t duration_ms, const BridgeResult& result) {
  json body = {{"durationMs", duration_ms}};
  json rendered = result.to_json();
  // The result's members are copied over the body, so a `durationMs` of its own replaces the
  // measured one; a result that is not an object adds nothing.
  if (rendered.is_object())
    for (auto& [key, value] : rendered.items()) body[key] = std::move(value);
  json frame = {{"type", "bridge_result"}, {"result", std::move(body)}};
  if (req_id) frame["reqId"] = *req_id;
  return frame;
}

json browser_control(bool user) { return {{"type", "bridge_event"}, {"kind", "browser_control"}, {"user", user}}; }

// A frame without a text `type`, or with an unknown one, becomes Other. An error whose message is
// missing or not text is still an Error, with empty text.
Incoming classify(const json& frame) {
  if (!frame.is_object()) return Other{};
  const auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return Other{};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "error") {
    const auto message = frame.find("message");
    return Error{message != frame.end() && message->is_string() ? message->get<std::string>() : std::string()};
  }
  if (name == "bridge_exec") return Exec{};
  if (name == "bridge_ready") return Ready{};
  if (name == "bridge_notice") return NoticeFrame{notice::parse_notice(frame)};
  return Other{};
}

}  // namespace frames

namespace platform {

// Both slashes separate, whatever the platform: "/home/me/" gives "me" and "C:\work" gives "work".
// A path that is empty or only separators comes back unchanged.
std::string folder_name_of(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
    if (end == 0) break;
    std::size_t begin = end;
    while (begin > 0 && path[begin - 1] != '/' && path[begin - 1] != '\\') --begin;
    return std::string(path.substr(begin, end - begin));
  }
  return std::string(path);
}

}  // namespace platform
}  // namespace qvn
