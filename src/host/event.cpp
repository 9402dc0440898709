/*
 * Builds the events that a host reports, as plain values that go nowhere until they are passed to
 * Emit::emit. The status builders all end in status and differ in which of folder and argument
 * they leave absent.
 */
#include "host/event.hpp"

#include "conn/status.hpp"

namespace qvn {

// Both callables must be set: emit and flush call them unchecked, and an empty std::function
// throws.
Emit::Emit(EmitFn emit, FlushFn flush)
    : emit_(std::make_shared<const EmitFn>(std::move(emit))), flush_(std::make_shared<const FlushFn>(std::move(flush))) {}

namespace event {

Event status(std::optional<std::string> folder, std::string text, std::string code, std::optional<std::string> arg) {
  return host_event::status{std::move(folder), std::move(text), std::move(code), std::move(arg)};
}

Event status_global(std::string text, std::string code) {
  return status(std::nullopt, std::move(text), std::move(code), std::nullopt);
}

Event status_global_arg(std::string text, std::string code, std::string arg) {
  return status(std::nullopt, std::move(text), std::move(code), std::move(arg));
}

// An error "denied" gives the text "폴더 열기 실패: denied" and the argument "denied", so the reason can
// be read without parsing the text.
Event status_folder_open_failed(const std::string& folder, const std::string& error) {
  return status(folder, "폴더 열기 실패: " + error, "folder_open_failed", error);
}

Event status_server_error(const std::string& error) {
  return status_global("서버 오류: " + error, "server_error");
}

// The code is derived from the kind alone; text and argument are copied, as the connection's
// status is only borrowed.
Event status_root(std::string folder, const Status& s) {
  return status(std::move(folder), s.text, std::string(status::code_name(s.kind)), s.arg);
}

Event approval_pending(std::string task_id, std::string tool_name, std::string folder) {
  return host_event::approvalPending{std::move(task_id), std::move(tool_name), std::move(folder)};
}

Event confirm(std::uint64_t id, std::string command, std::optional<std::string> task_id, std::string base,
              std::string folder, bool sandbox) {
  return host_event::confirm{id, std::move(command), std::move(task_id), std::move(base), std::move(folder), sandbox};
}

Event task_end(std::optional<std::string> task_id, std::string folder) {
  return host_event::taskEnd{std::move(task_id), std::move(folder)};
}

}  // namespace event
}  // namespace qvn
