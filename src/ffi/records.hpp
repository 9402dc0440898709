#pragma once
// Everything that crosses between the application and the core: the start parameters of a host,
// the user's answer to a confirmation, the host's events, the resolved service addresses, the
// task-history rows and the typed errors. Plain values compared and hashed over all their fields;
// an absent optional is distinct from every present value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "host/event.hpp"

namespace qvn::ffi {

struct HostConfig {
  std::string server;
  bool browserEnabled = false;
  bool operator==(const HostConfig&) const = default;
};

struct Endpoints {
  std::string bridgeUrl;
  std::string webUrl;
  bool discovered = false;
  bool operator==(const Endpoints&) const = default;
};

// Tags count from 1, as they cross the interface.
enum class ConfirmChoice : std::uint8_t { yes = 1, all = 2, no = 3 };

// The choice for a tag that came from outside; a tag outside 1 to 3 is refused with
// "Invalid ConfirmChoice enum value: N".
Expected<ConfirmChoice, std::string> confirm_choice_from_tag(std::uint64_t tag);

// The eleven events of a running host, in their tag order: the host's ten, then `exited`.
using HostEvent = std::variant<host_event::status, host_event::endpoints, host_event::connected,
                               host_event::disconnected, host_event::confirm, host_event::autoApprove,
                               host_event::taskEnd, host_event::approvalPending, host_event::browserControl,
                               host_event::browserStopped, host_event::exited>;

// The case name of an event ("status", ..., "exited").
const char* event_name(const HostEvent& event);

enum class HostError : std::uint8_t { Stopped = 1, Internal = 2 };
enum class HostStartError : std::uint8_t { ApiKeyRequired = 1, KeyInEnvironment = 2, ThreadFailed = 3 };

class ApiCallError {
 public:
  enum class Case : std::uint8_t {
    InvalidInput = 1,
    Authentication = 2,
    Forbidden = 3,
    RateLimited = 4,
    Http = 5,
    Server = 6,
    Network = 7,
    Timeout = 8,
    Decode = 9,
    ResponseTooLarge = 10,
    Internal = 11,
  };

  // A case without a status; for the five HTTP cases use with_status.
  static ApiCallError plain(Case kind);
  // One of Authentication, Forbidden, RateLimited, Http or Server with its HTTP status.
  static ApiCallError with_status(Case kind, std::uint16_t status);

  Case kind() const noexcept { return kind_; }
  // The HTTP status of the five HTTP cases; absent for the others.
  std::optional<std::uint16_t> status() const noexcept { return status_; }

  bool operator==(const ApiCallError&) const = default;

 private:
  ApiCallError(Case kind, std::optional<std::uint16_t> status) : kind_(kind), status_(status) {}
  Case kind_;
  std::optional<std::uint16_t> status_;
};

// The qualified case name the application shows for a typed error, e.g.
// "QvnFfi.HostError.Stopped" or "QvnFfi.ApiCallError.Http(status: 404)".
std::string description(HostError error);
std::string description(HostStartError error);
std::string description(const ApiCallError& error);

struct IsolationRecord {
  std::string state;
  std::optional<std::string> branch;
  std::optional<std::string> worktreeRel;
  std::optional<std::string> rootRel;
  std::optional<std::string> outcome;
  std::optional<bool> ignoredOnly;
  std::optional<std::string> reason;
  bool operator==(const IsolationRecord&) const = default;
};

struct TaskRow {
  std::string id;
  std::string status;
  std::optional<std::string> goal;
  std::optional<std::string> folderRel;
  std::optional<std::string> error;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<IsolationRecord> isolation;
  bool operator==(const TaskRow&) const = default;
};

struct StepRow {
  std::int64_t stepNumber = 0;
  std::string stepType;
  std::optional<std::string> toolName;
  std::optional<std::string> content;
  std::optional<std::string> createdAt;
  bool operator==(const StepRow&) const = default;
};

struct TaskListRecord {
  std::vector<TaskRow> tasks;
  bool operator==(const TaskListRecord&) const = default;
};

struct TaskDetailRecord {
  TaskRow task;
  std::vector<StepRow> steps;
  bool operator==(const TaskDetailRecord&) const = default;
};

// Hashes over every field, consistent with ==.
std::size_t hash_value(const HostConfig& v);
std::size_t hash_value(const Endpoints& v);
std::size_t hash_value(const HostEvent& v);
std::size_t hash_value(const ApiCallError& v);
std::size_t hash_value(const IsolationRecord& v);
std::size_t hash_value(const TaskRow& v);
std::size_t hash_value(const StepRow& v);
std::size_t hash_value(const TaskListRecord& v);
std::size_t hash_value(const TaskDetailRecord& v);

}  // namespace qvn::ffi

// So the records can key unordered containers directly.
#define QVN_FFI_STD_HASH(T) \
  template <>               \
  struct std::hash<T> {     \
    std::size_t operator()(const T& v) const { return qvn::ffi::hash_value(v); } \
  };
QVN_FFI_STD_HASH(qvn::ffi::HostConfig)
QVN_FFI_STD_HASH(qvn::ffi::Endpoints)
QVN_FFI_STD_HASH(qvn::ffi::HostEvent)
QVN_FFI_STD_HASH(qvn::ffi::ApiCallError)
QVN_FFI_STD_HASH(qvn::ffi::IsolationRecord)
QVN_FFI_STD_HASH(qvn::ffi::TaskRow)
QVN_FFI_STD_HASH(qvn::ffi::StepRow)
QVN_FFI_STD_HASH(qvn::ffi::TaskListRecord)
QVN_FFI_STD_HASH(qvn::ffi::TaskDetailRecord)
#undef QVN_FFI_STD_HASH
