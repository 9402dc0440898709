// The deny-list check every exec command goes through: a short harmless command, a disguised
// one (both passes), and a long script such as a heredoc that writes a file.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "core/exec/denylist.hpp"

namespace {

void check(benchmark::State& state, const std::string& command) {
  for (auto _ : state) benchmark::DoNotOptimize(qvn::denylist::match_denylist(command));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}

void BM_DenylistShort(benchmark::State& state) { check(state, "npm test -- --watch=false 2>&1 | tail -n 40"); }
BENCHMARK(BM_DenylistShort);

void BM_DenylistDisguised(benchmark::State& state) { check(state, "echo ''; ls \\\n -la \x1b[0m ${IFS}x"); }
BENCHMARK(BM_DenylistDisguised);

void BM_DenylistLongScript(benchmark::State& state) {
  std::string script = "cat > notes.md <<'EOF'\n";
  while (script.size() < 65536) script += "- item with some words, a path src/core/x.cpp and a value = 42;\n";
  script += "EOF\n";
  check(state, script);
}
BENCHMARK(BM_DenylistLongScript);

}  // namespace

BENCHMARK_MAIN();
