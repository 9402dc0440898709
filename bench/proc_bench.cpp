// Cost of starting and supervising a child, and of building its environment and PATH.

#include <benchmark/benchmark.h>

#include "core/exec/exec_env.hpp"
#include "core/exec/sandbox.hpp"
#include "core/exec/exec_path.hpp"
#include "core/exec/proc.hpp"
#include "support/run_async.hpp"

namespace {

using namespace qvn;

// Returns a new job for each run, with a small environment whose PATH lets bare program names such
// as `true` and `head` be found.
ProcSpec spec_of(std::string program, std::vector<std::string> args) {
  ProcSpec job;
  job.program = std::move(program);
  job.args = std::move(args);
  job.env = {{"PATH", "/usr/bin:/bin"}};
  job.timeout_ms = 10000;
  job.max_output = 1 << 20;
  job.null_stdin = true;
  return job;
}

void BM_RunTrue(benchmark::State& state) {
  // The job is built inside the loop, so its few string copies count in the time, next to the far
  // larger cost of a process start.
  for (auto _ : state) benchmark::DoNotOptimize(test::run_async(proc::run(spec_of("true", {}))));
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_RunOneMiBOutput(benchmark::State& state) {
  for (auto _ : state) {
    // 1,000,000 bytes stay below the job's `max_output` of 1,048,576, so the whole output fits.
    // The byte count reported after the loop repeats this number and must change with it.
    benchmark::DoNotOptimize(test::run_async(proc::run(spec_of("head", {"-c", "1000000", "/dev/zero"}))));
  }
  state.SetBytesProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_RunOneMiBOutput)->Unit(benchmark::kMicrosecond);

// Makes 102 variables: 100 fillers with 40-character values, then HOME and LC_ALL at the very end,
// behind all the fillers.
EnvPairs host_env() {
  EnvPairs env;
  for (int i = 0; i < 100; ++i) env.emplace_back("VAR_" + std::to_string(i), std::string(40, 'x'));
  env.emplace_back("HOME", "/home/u");
  env.emplace_back("LC_ALL", "C.UTF-8");
  return env;
}

void BM_BuildExecEnv(benchmark::State& state) {
  const EnvPairs env = host_env();
  for (auto _ : state) {
    benchmark::DoNotOptimize(exec_env::build_exec_env(env, "/usr/bin:/bin", 0, sandbox::kMiseEnvNames));
  }
}
BENCHMARK(BM_BuildExecEnv);

void BM_MergeExecPath(benchmark::State& state) {
  std::string login;
  // Every entry ends in a colon, so the list of 30 folders also has an empty last element for the
  // merge to deal with.
  for (int i = 0; i < 30; ++i) login += "/opt/tool" + std::to_string(i) + "/bin:";
  // Three folders separated by both newlines and a colon, so splitting on one separator alone
  // would not be enough.
  const std::string mise = "/m/node/bin\n/m/python/bin:/m/go/bin\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(exec_path::merge_exec_path(login, "/usr/bin:/bin:/usr/local/bin", "/home/u", mise));
  }
}
BENCHMARK(BM_MergeExecPath);

}  // namespace

BENCHMARK_MAIN();
