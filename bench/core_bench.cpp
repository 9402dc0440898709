// Round trip of one request through a folder's core: a refusal that touches no gate, and a file
// read that goes through the general gate and the blocking pool, with and without a working folder.
#include <string>

#include <benchmark/benchmark.h>

#include "base/blocking_pool.hpp"
#include "core/core.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using Value = nlohmann::json;

void run_requests(benchmark::State& state, const Value& request) {
  qvn::test::TempDir dir;
  dir.write("sub/small.txt", std::string(512, 'x'));
  qvn::BlockingPool pool;
  qvn::test::IoRunner io;
  const auto core = qvn::BridgeCore::create({dir.str(), 15000, {}}, pool);
  const qvn::BridgeMsg msg = qvn::BridgeMsg::from_json(request);
  for (auto _ : state) {
    const qvn::BridgeResult result = io.run(core->dispatch(msg));
    benchmark::DoNotOptimize(result);
  }
}

void BM_DispatchRefusal(benchmark::State& state) { run_requests(state, {{"kind", "nope"}}); }
BENCHMARK(BM_DispatchRefusal);

void BM_DispatchRead(benchmark::State& state) {
  run_requests(state, {{"kind", "read"}, {"path", "sub/small.txt"}});
}
BENCHMARK(BM_DispatchRead);

void BM_DispatchReadInFolder(benchmark::State& state) {
  run_requests(state, {{"kind", "read"}, {"folder", "sub"}, {"path", "small.txt"}});
}
BENCHMARK(BM_DispatchReadInFolder);

}  // namespace

BENCHMARK_MAIN();
