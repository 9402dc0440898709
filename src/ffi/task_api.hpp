#pragma once
// The task history without a host: reads the agent's past tasks from the service's task API and
// hands them over as the library's records. Every call blocks its caller until its one request
// has ended, within the request's time limit; a fault inside a call ends that call alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "ffi/records.hpp"

namespace qvn::ffi {

// What the application holds, so that it can put a fake in the task API's place.
class TaskApiProtocol {
 public:
  virtual ~TaskApiProtocol() = default;
  virtual Expected<TaskDetailRecord, ApiCallError> getTask(const std::string& taskId) = 0;
  virtual Expected<TaskListRecord, ApiCallError> listTasks() = 0;
};

class TaskApi final : public TaskApiProtocol {
 public:
  static constexpr std::uint64_t kMaxResponseBytes = 16777216;
  static constexpr std::chrono::seconds kTimeLimit{20};

  // Checks the key (non-empty, every byte 0x21 to 0x7E) before anything else, then builds the
  // client for the server address; InvalidInput for a bad key or address, Internal when the
  // runtime cannot be built. Sends nothing. `time_limit` bounds each request.
  static Expected<std::shared_ptr<TaskApi>, ApiCallError> create(std::string_view server, std::string_view api_key,
                                                                  std::chrono::nanoseconds time_limit = kTimeLimit);

  ~TaskApi() override;
  TaskApi(const TaskApi&) = delete;
  TaskApi& operator=(const TaskApi&) = delete;

  // The agent's local tasks, in the service's order.
  Expected<TaskListRecord, ApiCallError> list_tasks();
  // One task with its steps; an empty id, "." or ".." is InvalidInput without a request.
  Expected<TaskDetailRecord, ApiCallError> get_task(const std::string& task_id);

  Expected<TaskDetailRecord, ApiCallError> getTask(const std::string& taskId) override { return get_task(taskId); }
  Expected<TaskListRecord, ApiCallError> listTasks() override { return list_tasks(); }

 private:
  // The task API client and the runtime that drives its calls.
  struct State;
  explicit TaskApi(std::unique_ptr<State> state);

  // Sends one prepared request and waits for its reply, as the record; defined beside its only
  // callers in task_api.cpp, so this header needs none of the client's types.
  template <class Record, class Reply, class Request>
  Expected<Record, ApiCallError> call(Request request);

  std::unique_ptr<State> state_;
};

}  // namespace qvn::ffi
