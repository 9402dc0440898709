// Cost of reading a request, guarding it and rendering its result, per request.
#include <string>

#include <benchmark/benchmark.h>

#include "core/msg.hpp"
#include "core/request_guard.hpp"
#include "core/tool_output.hpp"

namespace {

using Value = nlohmann::json;

// The frame is parsed on the first call and shared afterwards, so the loops measure work on a
// ready JSON value rather than the parsing of text.
const Value& typical_frame() {
  static const Value frame = Value::parse(R"({"type":"bridge_exec","reqId":"8f0c2a7e-1b2d-4c3e-9f00-5a6b7c8d9e0f",
    "kind":"code_nav","op":"grep","pattern":"TODO\\(","glob":"*.ts","maxResults":50,"ignoreCase":true,
    "path":"src","taskId":"task-42","expiresAt":1765900000000})");
  return frame;
}

void BM_FromJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qvn::BridgeMsg::from_json(typical_frame()));
}
BENCHMARK(BM_FromJson);

void BM_GuardCheckFull(benchmark::State& state) {
  // The guard lives across all iterations, so anything it remembers about earlier requests builds
  // up during the run.
  qvn::RequestGuard guard;
  std::uint64_t n = 0;
  qvn::BridgeMsg msg = qvn::BridgeMsg::from_json(typical_frame());
  for (auto _ : state) {
    // Each request gets a new id ("0", "1", "2" and so on), so no iteration presents a repeated
    // one. Making the id is part of the measured time.
    msg.reqId = std::to_string(n++);
    // The time passed in is a constant equal to the frame's `expiresAt`, not a clock reading, so
    // the argument is the same on every run.
    benchmark::DoNotOptimize(guard.check(msg, 1765900000000));
  }
}
BENCHMARK(BM_GuardCheckFull);

void BM_ResultToJsonDump(benchmark::State& state) {
  qvn::BridgeResult r = qvn::BridgeResult::success();
  r.entries = std::vector<std::string>(100, "src/components/Button.tsx");
  r.truncated = false;
  for (auto _ : state) {
    // Compact output without indentation. The `replace` handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw.
    benchmark::DoNotOptimize(r.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}
BENCHMARK(BM_ResultToJsonDump);

}  // namespace

BENCHMARK_MAIN();
