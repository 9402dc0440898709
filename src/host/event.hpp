#pragma once
// What a host reports to the application. Every reporting place (the host thread, the host loop,
// each folder's connection and tool core) builds an `Event` and hands it to its copy of the
// host's emitter; `exited` is sent only by the host thread, after everything else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qvn {

struct Status;

namespace host_event {
struct status {
  std::optional<std::string> folder;  // absent for a status of the whole host
  std::string text;
  std::string code;
  std::optional<std::string> arg;
  bool operator==(const status&) const = default;
};
struct endpoints {
  std::string bridgeUrl;
  std::string webUrl;
  bool discovered = false;
  bool operator==(const endpoints&) const = default;
};
struct connected {
  std::string folder;
  bool operator==(const connected&) const = default;
};
struct disconnected {
  std::string folder;
  bool operator==(const disconnected&) const = default;
};
struct confirm {
  std::uint64_t id = 0;
  std::string command;
  std::optional<std::string> taskId;
  std::string base;
  std::string folder;
  bool sandbox = false;
  bool operator==(const confirm&) const = default;
};
struct autoApprove {
  std::uint64_t count = 0;
  bool operator==(const autoApprove&) const = default;
};
struct taskEnd {
  std::optional<std::string> taskId;
  std::string folder;
  bool operator==(const taskEnd&) const = default;
};
struct approvalPending {
  std::string taskId;
  std::string toolName;
  std::string folder;
  bool operator==(const approvalPending&) const = default;
};
struct browserControl {
  bool user = false;
  bool operator==(const browserControl&) const = default;
};
struct browserStopped {
  bool operator==(const browserStopped&) const = default;
};
struct exited {
  std::int32_t code = 0;
  bool operator==(const exited&) const = default;
};
}  // namespace host_event

// The host's own events: every kind but `exited`, in the same order.
using Event = std::variant<host_event::status, host_event::endpoints, host_event::connected,
                           host_event::disconnected, host_event::confirm, host_event::autoApprove,
                           host_event::taskEnd, host_event::approvalPending, host_event::browserControl,
                           host_event::browserStopped>;

// The host's emitter; copies share the two callables. `emit` returns at once and never waits
// for the application.
class Emit {
 public:
  using EmitFn = std::function<void(Event)>;
  using FlushFn = std::function<void(std::chrono::milliseconds)>;

  Emit(EmitFn emit, FlushFn flush);
  void emit(Event event) const { (*emit_)(std::move(event)); }
  void flush(std::chrono::milliseconds limit) const { (*flush_)(limit); }

 private:
  std::shared_ptr<const EmitFn> emit_;
  std::shared_ptr<const FlushFn> flush_;
};

namespace event {

// The host-wide status texts.
inline constexpr const char* kIdleText = "미연결";
inline constexpr const char* kConnectingText = "연결 중…";
inline constexpr const char* kInstanceConflictText = "다른 Quorvane Companion 이 이미 실행 중입니다";
inline constexpr const char* kInstanceLockFailedText = "앱 데이터 폴더를 잠그지 못해 연결하지 않았습니다";
inline constexpr const char* kApiKeyRequiredText = "API key 필요 — 앱 설정에서 입력";

Event status(std::optional<std::string> folder, std::string text, std::string code, std::optional<std::string> arg);
Event status_global(std::string text, std::string code);
Event status_global_arg(std::string text, std::string code, std::string arg);
// "폴더 열기 실패: {error}" with the error text also as the argument, for the folder as the
// application named it (it has no real path, or its tool core could not be made), so that the
// application can tell which of its folders failed.
Event status_folder_open_failed(const std::string& folder, const std::string& error);
// "서버 오류: {error}" for the host's connector that could not be built; no folder, no argument.
Event status_server_error(const std::string& error);
// A folder's connection status under the folder's real path, coded by its kind.
Event status_root(std::string folder, const Status& status);
Event approval_pending(std::string task_id, std::string tool_name, std::string folder);
Event confirm(std::uint64_t id, std::string command, std::optional<std::string> task_id, std::string base,
              std::string folder, bool sandbox);
Event task_end(std::optional<std::string> task_id, std::string folder);

}  // namespace event
}  // namespace qvn
