// Parses per second for the addresses the companion handles: server addresses, WebSocket
// URLs, task API requests, browser navigation targets (some international).

#include <benchmark/benchmark.h>

#include <string_view>

#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace {

constexpr std::string_view kTypical[] = {
    "https://api.quorvane.example",
    "http://10.0.0.5:3000",
    "wss://bridge.quorvane.example/ws/bridge",
    "https://api.quorvane.example/api/agent-tasks?executor=local",
    "https://[2001:db8::1]:8443/api/desktop/config",
    "https://developer.mozilla.org/en-US/docs/Web/API/URL?search=origin#examples",
    "http://user:secret@intranet.local:8080/a/./b/../c?x=1&y=%20#top",
};

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto text : kTypical) benchmark::DoNotOptimize(qvn::Url::parse(text));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kTypical)));
}
BENCHMARK(BM_ParseTypical);

void BM_ParseInternationalHost(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qvn::Url::parse("https://b\xC3\xBC"
                        "cher.example/kaufen"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseInternationalHost);

void BM_ParseRelativeToBase(benchmark::State& state) {
  const auto base = qvn::Url::parse("https://api.quorvane.example/api/agent-tasks/");
  for (auto _ : state) benchmark::DoNotOptimize(qvn::Url::parse("../tasks/42?view=full", &*base));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRelativeToBase);

void BM_ParseAndSerialize(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto text : kTypical) benchmark::DoNotOptimize(qvn::Url::parse(text)->href());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kTypical)));
}
BENCHMARK(BM_ParseAndSerialize);

void BM_FormSerialize(benchmark::State& state) {
  const qvn::form_urlencoded::Pairs pairs = {
      {"executor", "local"}, {"deviceId", "9f1c 2a/b"}, {"status", "running"}};
  for (auto _ : state) benchmark::DoNotOptimize(qvn::form_urlencoded::serialize(pairs));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormSerialize);

}  // namespace

BENCHMARK_MAIN();
