// Cost of a task's worktree on a real repository: the removal verdict over a large status
// listing, and a whole add-then-remove round trip through a folder's core (about a dozen git runs).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/blocking_pool.hpp"
#include "core/core.hpp"
#include "core/exec/worktree_status.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qvn;

void BM_RemoveVerdict(benchmark::State& state) {
  std::string status;
  for (int i = 0; i < 2000; ++i) status += "!! pkg" + std::to_string(i) + "/node_modules/dep/index.js" + '\0';
  status += "!! .venv/";
  status += '\0';
  for (auto _ : state) benchmark::DoNotOptimize(worktree_status::remove_verdict(status));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(status.size()));
}
BENCHMARK(BM_RemoveVerdict);

void BM_AddThenRemove(benchmark::State& state) {
  test::TempDir tmp;
  const auto home = tmp / "home";
  std::filesystem::create_directories(home);
  test::make_repo(tmp / "repo", home);
  BlockingPool pool;
  test::IoRunner io;
  ExecHost host;
  host.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  host.sandbox = false;
  auto core = BridgeCore::create({(tmp / "repo").string()}, pool);
  const BridgeCore ready = std::move(*core).with_exec_host(std::move(host));
  const BridgeMsg add = BridgeMsg::from_json({{"kind", "worktree"}, {"op", "add"}, {"taskId", "bench-task-1"}});
  const BridgeMsg remove = BridgeMsg::from_json({{"kind", "worktree"}, {"op", "remove"}, {"taskId", "bench-task-1"}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(io.run(ready.dispatch(add)));
    benchmark::DoNotOptimize(io.run(ready.dispatch(remove)));
  }
}
BENCHMARK(BM_AddThenRemove)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
