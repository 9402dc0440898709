#pragma once
// The task API client: builds one request from the endpoint table, sends it on a fresh
// connection under the client's limits and decodes the service's envelope.

#include <optional>
#include <string>

#include "api/endpoints.hpp"

namespace qvn::client {

// The task-detail request: GET /api/agent-tasks/{taskId}.
Prepared req_get_task(std::string task_id);

// The task-list request: GET /api/agent-tasks?executor=local, then deviceId and status when given.
Prepared req_list_tasks(std::optional<std::string> device_id, std::optional<std::string> status);

}  // namespace qvn::client
