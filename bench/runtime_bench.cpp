// Round trips through the runtime primitives and the file-system gate.
#include "base/async_semaphore.hpp"
#include "base/blocking_pool.hpp"
#include "base/channel.hpp"
#include "core/fs/timed_fs.hpp"
#include "support/io_runner.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace asio = boost::asio;

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  qvn::test::IoRunner io(1);
  qvn::AsyncSemaphore sem(1);
  // The measuring loop runs inside one coroutine, so starting the coroutine and returning from
  // `run` are not paid on each iteration.
  io.run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // The semaphore has a single permit, so it must go back when `permit` leaves scope at the
      // end of the iteration, or the next `acquire` would wait forever.
      auto permit = co_await sem.acquire();
      benchmark::DoNotOptimize(permit);
    }
  }());
}
BENCHMARK(BM_SemaphoreAcquireRelease);

void BM_ChannelSendReceive(benchmark::State& state) {
  qvn::test::IoRunner io(1);
  qvn::Channel<int> ch;
  io.run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // The value is sent before the receive, so this measures taking a value that is already
      // there, not waking a waiting receiver.
      ch.send(1);
      benchmark::DoNotOptimize(co_await ch.receive());
    }
  }());
}
BENCHMARK(BM_ChannelSendReceive);

void BM_PoolSubmit(benchmark::State& state) {
  qvn::test::IoRunner io(2);
  qvn::BlockingPool pool;
  io.run([&]() -> asio::awaitable<void> {
    // The job only returns 1, so nearly all the time is the hand-off to the pool and the way back.
    for (auto _ : state) benchmark::DoNotOptimize(co_await pool.submit([] { return 1; }));
  }());
}
BENCHMARK(BM_PoolSubmit);

// One gated step: permit, pool hand-off, timer and result, with `range(0)` steps in flight.
void BM_GateRun(benchmark::State& state) {
  qvn::test::IoRunner io(2);
  qvn::BlockingPool pool;
  const qvn::FsGate gate(pool, 4, 15000);
  const auto width = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<qvn::Expected<int>>> runs;
    // All steps are started before the first result is awaited; calling `get` right after each
    // `spawn` would run them one by one.
    for (int i = 0; i < width; ++i) runs.push_back(io.spawn(gate.run("read", [] { return qvn::Expected<int>(1); })));
    // `get` blocks until its step is done, so no step runs on into the next iteration.
    for (auto& r : runs) benchmark::DoNotOptimize(r.get());
  }
  // Counts steps rather than iterations, so widths 1 and 16 can be compared per step.
  state.SetItemsProcessed(state.iterations() * width);
}
BENCHMARK(BM_GateRun)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
