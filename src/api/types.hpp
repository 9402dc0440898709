#pragma once
// The records of the task API, read from the `data` member of a successful reply.
//
// Every record decodes from a JSON object (members matched by exact key; unknown keys ignored) or
// from an array holding exactly its members in declaration order, with null for an absent optional
// member. A missing or null required member, an optional member of the wrong type, or one bad
// element of a list fails the whole record: no partial record is ever produced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qvn {

// How a task's changes were isolated in a worktree. Its wire keys are in lower camel case.
struct Isolation {
  std::string state;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_rel;
  std::optional<std::string> root_rel;
  std::optional<std::string> outcome;
  std::optional<bool> ignored_only;
  std::optional<std::string> reason;

  static std::optional<Isolation> decode(const nlohmann::json& value);
  bool operator==(const Isolation&) const = default;
};

struct Task {
  std::string id;
  std::string status;
  std::optional<std::string> goal;
  std::optional<double> progress;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> executor;
  std::optional<std::string> device_id;
  std::optional<std::string> folder_rel;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<bool> resumable;
  std::optional<Isolation> isolation;

  static std::optional<Task> decode(const nlohmann::json& value);
  bool operator==(const Task&) const = default;
};

struct TaskStep {
  std::int64_t step_number = 0;
  std::string step_type;
  std::optional<std::string> tool_name;
  std::optional<std::string> content;
  std::optional<std::string> created_at;

  static std::optional<TaskStep> decode(const nlohmann::json& value);
  bool operator==(const TaskStep&) const = default;
};

// The reply to the task-list request.
struct TaskList {
  std::vector<Task> tasks;
  std::uint64_t total = 0;

  static std::optional<TaskList> decode(const nlohmann::json& value);
  bool operator==(const TaskList&) const = default;
};

// The reply to the task-detail request.
struct TaskDetail {
  Task task;
  std::vector<TaskStep> steps;

  static std::optional<TaskDetail> decode(const nlohmann::json& value);
  bool operator==(const TaskDetail&) const = default;
};

}  // namespace qvn
