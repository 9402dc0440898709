#include "api/client.hpp"

#include <utility>

namespace qvn::client {

Prepared req_get_task(std::string task_id) {
  Prepared p(endpoints::kGetTask);
  p.param(std::move(task_id));
  return p;
}

Prepared req_list_tasks(std::optional<std::string> device_id, std::optional<std::string> status) {
  Prepared p(endpoints::kListTasks);
  p.query("executor", "local").query("deviceId", std::move(device_id)).query("status", std::move(status));
  return p;
}

}  // namespace qvn::client
