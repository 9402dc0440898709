/*
 * Serves prepared answers from a node child. The constructor turns the list and details into a
 * route table, writes it to a file and passes the file's path to the script, which reads it once
 * at its start, so the answers are fixed from then on. The script prints its port, then a line for
 * each request, which nextRequest() reads back.
 */
#include "task_service.hpp"

namespace qvn::test {
namespace {

using nlohmann::json;

// Routes match the exact request target: the list without its ?executor=local gets the 404. `fill`
// takes precedence over `body`, and Content-Length counts bytes, so "é" counts as 2.
constexpr const char* kService = R"(
const http = require('http');
const routes = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
const server = http.createServer((req, res) => {
  console.log('request ' + req.url);
  const route = routes[req.url] || { status: 404, body: '{"success": false, "error": {"code": "not_found"}}' };
  const body = route.fill !== undefined ? Buffer.alloc(route.fill, 'x') : Buffer.from(route.body, 'utf8');
  res.writeHead(route.status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)";

// Ids go into the path unescaped, so one that needs escaping must be given as the client will send
// it.
json routes(const json& list, const std::map<std::string, json>& details) {
  json r = {{"/api/agent-tasks?executor=local", list}};
  for (const auto& [id, reply] : details) r["/api/agent-tasks/" + id] = reply;
  return r;
}

}  // namespace

// dir_ is declared before peer_, so the file exists when the child starts and outlives the peer
// object.
TaskService::TaskService(const json& list, const std::map<std::string, json>& details)
    : peer_(kService, {dir_.write("routes.json", routes(list, details).dump()).string()}) {}

// The body is text already serialised, as ok() returns it: answer(200, ok(data)).
json TaskService::answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

json TaskService::filled(int status, std::uint64_t bytes) { return {{"status", status}, {"fill", bytes}}; }

std::string TaskService::ok(const json& data) { return json{{"success", true}, {"data", data}}.dump(); }

std::optional<std::string> TaskService::nextRequest(std::chrono::milliseconds limit) {
  auto line = peer_.read_line(limit);
  // A line without the prefix is used up and gives nothing, just as a timeout does.
  if (!line || !line->starts_with("request ")) return std::nullopt;
  return line->substr(8);
}

}  // namespace qvn::test
