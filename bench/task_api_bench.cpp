// Decoding task-history replies (a page of tasks, a task with its steps) and building request
// URLs, plus the endpoint resolution discovery does once per host start.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/decode.hpp"
#include "api/types.hpp"
#include "conn/endpoints.hpp"

namespace {

nlohmann::json task(int i) {
  return {{"id", "task-" + std::to_string(i)},
          {"status", "completed"},
          {"goal", "Refactor the connection module and add tests for reconnect backoff #" + std::to_string(i)},
          {"progress", 100},
          {"executor", "local"},
          {"device_id", "5f1c2e9a-7b3d-4c8e-9a1f-0d2b3c4e5f6a-r-0123456789ab"},
          {"folder_rel", "services/api"},
          {"created_at", "2026-12-16T23:50:36.000Z"},
          {"updated_at", "2026-12-16T23:59:01.000Z"},
          {"resumable", false},
          {"isolation", {{"state", "removed"}, {"branch", "qvn-task/task-" + std::to_string(i)}, {"ignoredOnly", false}}}};
}

std::string list_body(int tasks) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < tasks; ++i) list.push_back(task(i));
  return nlohmann::json{{"success", true}, {"data", {{"tasks", list}, {"total", tasks}}}}.dump();
}

void BM_DecodeTaskList(benchmark::State& state) {
  const qvn::Response response{200, list_body(static_cast<int>(state.range(0)))};
  for (auto _ : state) benchmark::DoNotOptimize(qvn::decode::decode<qvn::TaskList>(response));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.body.size()));
}
BENCHMARK(BM_DecodeTaskList)->Arg(50)->Arg(1000);

void BM_DecodeTaskDetail(benchmark::State& state) {
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < 200; ++i)
    steps.push_back({{"step_number", i}, {"step_type", "tool_call"}, {"tool_name", "read"},
                     {"content", std::string(400, 'x')}, {"created_at", "2026-12-16T23:50:36.000Z"}});
  const qvn::Response response{
      200, nlohmann::json{{"success", true}, {"data", {{"task", task(1)}, {"steps", steps}}}}.dump()};
  for (auto _ : state) benchmark::DoNotOptimize(qvn::decode::decode<qvn::TaskDetail>(response));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.body.size()));
}
BENCHMARK(BM_DecodeTaskDetail);

void BM_BuildTaskUrl(benchmark::State& state) {
  const auto base = qvn::endpoints::parse_base("https://api.quorvane.example/svc/").value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::endpoints::build_url(base, qvn::client::req_get_task("task/with spaces")));
    benchmark::DoNotOptimize(qvn::endpoints::build_url(base, qvn::client::req_list_tasks(std::nullopt, std::nullopt)));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BuildTaskUrl);

void BM_ResolveEndpoints(benchmark::State& state) {
  const auto config = nlohmann::json{{"apiPort", 3001}, {"webPort", 3000}};
  for (auto _ : state) benchmark::DoNotOptimize(qvn::endpoints::resolve_endpoints(" http://Bücher.example:3000/app ", config));
}
BENCHMARK(BM_ResolveEndpoints);

}  // namespace

BENCHMARK_MAIN();
