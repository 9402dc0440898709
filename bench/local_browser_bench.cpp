// From a local browser's first connection to the first usable tab (connected, tab created and
// attached, downloads set), against real headless chromium:
// - cold: nothing runs on the profile, so the browser is launched (a new profile each time);
// - warm: the profile has been used before (no browser runs on it);
// - connected: the local browser is connected already; a new task gets its tab.
// The peer is the same work done by hand in the same run: chromium started with the same
// arguments until it answers on its pipe, a client opened, a target created and attached.
// Counters give milliseconds per iteration; `ratio` is ours / the peer's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "browser/local_browser.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using Value = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

qvn::BrowserEnv bench_env() {
  qvn::BrowserEnv env;
  env.os = "linux";
  env.chrome = qvn::test::chromium_wrapper();
  env.headless = true;
  return env;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first tab of a new local browser on the profile, in milliseconds; the browser is disposed
// afterwards (untimed).
double first_tab_ms(qvn::test::IoRunner& io, const std::string& profile) {
  const auto start = Clock::now();
  auto browser = qvn::LocalBrowser::for_profile_with_host(profile, bench_env(), std::make_shared<qvn::ChromeHost>());
  auto started = io.run(browser->run_now("bench", std::nullopt));
  const double ms = ms_since(start);
  if (!started) throw std::runtime_error(started.error());
  io.run(browser->dispose());
  return ms;
}

// The same by hand: launch, connect, create and attach a target.
double peer_first_tab_ms(qvn::test::IoRunner& io) {
  const auto start = Clock::now();
  qvn::test::HeadlessChromium chrome;
  auto connected = qvn::CdpClient::open(chrome.take_pipe(), io.executor());
  if (!connected) throw std::runtime_error(connected.error());
  auto& client = *connected->client;
  auto target = io.run(client.send("Target.createTarget", Value{{"url", "about:blank"}}));
  if (!target) throw std::runtime_error(target.error());
  auto session = io.run(client.send("Target.attachToTarget", Value{{"targetId", (*target)["targetId"]}, {"flatten", true}}));
  if (!session) throw std::runtime_error(session.error());
  return ms_since(start);
}

void BM_FirstTabCold(benchmark::State& state) {
  qvn::test::IoRunner io;
  double ours = 0;
  double peer = 0;
  for (auto _ : state) {
    const qvn::test::TempDir dir;
    ours += first_tab_ms(io, (dir / "browser-profile").string());
    peer += peer_first_tab_ms(io);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["peer_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_FirstTabCold)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FirstTabWarm(benchmark::State& state) {
  qvn::test::IoRunner io;
  const qvn::test::TempDir dir;
  const std::string profile = (dir / "browser-profile").string();
  first_tab_ms(io, profile);  // the profile has been used before
  double ours = 0;
  for (auto _ : state) ours += first_tab_ms(io, profile);
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstTabWarm)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_NewTaskTabConnected(benchmark::State& state) {
  qvn::test::IoRunner io;
  const qvn::test::TempDir dir;
  auto browser = qvn::LocalBrowser::for_profile_with_host((dir / "browser-profile").string(), bench_env(),
                                                          std::make_shared<qvn::ChromeHost>());
  if (!io.run(browser->connect())) {
    state.SkipWithError("no browser");
    return;
  }
  int task = 0;
  double ours = 0;
  for (auto _ : state) {
    const std::string key = "task-" + std::to_string(task++);
    const auto start = Clock::now();
    auto started = io.run(browser->run_now(key, std::nullopt));
    ours += ms_since(start);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    io.run(browser->close_task(key));
  }
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations());
  io.run(browser->dispose());
}
BENCHMARK(BM_NewTaskTabConnected)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
