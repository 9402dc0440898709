/*
 * Checks a parsed JSON frame member by member and yields a Notice only if every check passes,
 * copying the task id unchanged but cleaning and shortening the tool name.
 */
#include "conn/notice.hpp"

#include <nlohmann/json.hpp>

#include "core/js/js_text.hpp"

namespace qvn::notice {

namespace {
constexpr std::size_t kMaxToolName = 100;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The result points into `frame`, so it must not outlive it; a missing member and a non-string one
// both give null.
const std::string* string_member(const nlohmann::json& frame, const char* name) {
  const auto it = frame.find(name);
  return it != frame.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}
}  // namespace

bool task_id_ok(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text)
    if (!id_char(c)) return false;
  return true;
}

std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and dropped
  // as controls.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  return out;
}

std::optional<Notice> parse_notice(const nlohmann::json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto* kind = string_member(frame, "notice");
  const auto* task = string_member(frame, "taskId");
  const auto* tool = string_member(frame, "toolName");
  if (!kind || *kind != "approval_pending" || !task || !task_id_ok(*task) || !tool) return std::nullopt;
  const std::string stripped = strip_control(*tool);
  const std::string_view cleaned = js_text::utf16_prefix(js_text::js_trim(stripped), kMaxToolName);
  // A name of control characters alone, such as "\n\t", is empty by now and gives no notice.
  if (cleaned.empty()) return std::nullopt;
  return Notice{*task, std::string(cleaned)};
}

}  // namespace qvn::notice
