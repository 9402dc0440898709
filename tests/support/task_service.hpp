#pragma once
// A task service on 127.0.0.1 (a node child) for the task history's tests and benchmark: each
// route (a request's path with its query) answers with its status and body, or with a body of
// `fill` bytes; any other path gets a 404 failure envelope. It reports every request.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace qvn::test {

class TaskService {
 public:
  // `list` answers the task list; `details` the task with each id.
  explicit TaskService(const nlohmann::json& list, const std::map<std::string, nlohmann::json>& details = {});

  // A route's answer: a status with a body, or a body of `fill` bytes.
  static nlohmann::json answer(int status, const std::string& body);
  static nlohmann::json filled(int status, std::uint64_t bytes);
  // The service's success envelope around `data`.
  static std::string ok(const nlohmann::json& data);

  std::string address() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }
  // The path of the next request; nothing when none came in time.
  std::optional<std::string> nextRequest(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  TempDir dir_;  // the routes travel in a file: they can be larger than a command line
  NodePeer peer_;
};

}  // namespace qvn::test
