// Costs on the session's paths that run per frame or per folder.

#include <benchmark/benchmark.h>

#include "conn/device_id.hpp"
#include "conn/session.hpp"

namespace {

// Pairs each queue with one take on the same outbox, at the payload size given by the argument.
void BM_OutboxQueueTake(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  qvn::Outbox box;
  for (auto _ : state) {
    box.queue(qvn::WsMessage::text(payload));
    benchmark::DoNotOptimize(box.take());
  }
  // Counts payload bytes only: 1000 iterations at size 64 report 64000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OutboxQueueTake)->Arg(64)->Arg(64 << 10);

void BM_RootDeviceId(benchmark::State& state) {
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The input is the same each time, and DoNotOptimize keeps the unused result from being
  // optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(qvn::device_id::root_device_id(id, "/home/user/projects/app"));
}
BENCHMARK(BM_RootDeviceId);

void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qvn::device_id::uuid_v4());
}
BENCHMARK(BM_UuidV4);

}  // namespace

BENCHMARK_MAIN();
