// Parsing a compiler's output at the size the tool runner lets through (1 MiB): tsc lines, a
// log of lines that do not match, and the python3 traceback form; and the marker scan of a
// folder for test-runner detection.

#include <string>

#include <benchmark/benchmark.h>

#include "core/exec/diagnostics.hpp"
#include "core/exec/test_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t kOutputCap = 1 << 20;

// Whole copies of `line` are appended until the text holds at least `bytes`, so no line is cut and
// the result overshoots by less than one line. `line` must not be empty, or the loop would never
// end.
std::string repeat_to(std::string_view line, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += line;
  return text;
}

void BM_ParseTscFindings(benchmark::State& state) {
  const std::string out =
      repeat_to("src/components/widget.tsx(120,17): error TS2322: Type 'string' is not assignable to type 'number'.\n",
                kOutputCap);
  for (auto _ : state) benchmark::DoNotOptimize(qvn::diagnostics::parse_tsc(out, "/home/u/p", "/home/u/p/web"));
  // Uses the real length of the text, since `repeat_to` usually goes a little past `kOutputCap`.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ParseTscFindings)->Unit(benchmark::kMillisecond);

void BM_ParseTscNoise(benchmark::State& state) {
  // The line has pieces of a finding but not a whole one: `src/a.ts(12)` has a line number without
  // a column, and a run of open brackets follows later.
  const std::string out = repeat_to("Found 3 errors in the same file, starting at: src/a.ts(12) while (((( compiling\n", kOutputCap);
  for (auto _ : state) benchmark::DoNotOptimize(qvn::diagnostics::parse_tsc(out, "/home/u/p", "/home/u/p"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ParseTscNoise)->Unit(benchmark::kMillisecond);

void BM_ParseTscOneLongLine(benchmark::State& state) {
  // One line of 1,048,586 bytes, the ten-character start plus the brackets, with no newline. Work
  // that grows faster than the length of a line shows here, while the short lines above would hide
  // it.
  const std::string out = "a.ts(1,1) " + std::string(kOutputCap, '(');
  for (auto _ : state) benchmark::DoNotOptimize(qvn::diagnostics::parse_tsc(out, "/home/u/p", "/home/u/p"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ParseTscOneLongLine)->Unit(benchmark::kMillisecond);

void BM_ParsePyCompile(benchmark::State& state) {
  // The `File` line and its source line repeat up to the cap and the only `SyntaxError` line comes
  // last, so the message stands behind about 1 MiB of other lines.
  const std::string out = repeat_to("  File \"/home/u/p/pkg/mod.py\", line 42\n    x = (\n", kOutputCap) +
                          "SyntaxError: '(' was never closed\n";
  for (auto _ : state)
    benchmark::DoNotOptimize(qvn::diagnostics::parse_py_compile(out, "/home/u/p", "/home/u/p/pkg/mod.py"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ParsePyCompile)->Unit(benchmark::kMillisecond);

void BM_TestRunnerMarkers(benchmark::State& state) {
  qvn::test::TempDir dir;
  // The files are empty, so the argument changes only the number of entries: 11 or 1001 with
  // `package.json`. Comparing the two shows how the cost grows with the size of the folder.
  for (int i = 0; i < state.range(0); ++i) dir.write("module_" + std::to_string(i) + ".py", "");
  dir.write("package.json", R"({"scripts":{"test":"jest"}})");
  for (auto _ : state) benchmark::DoNotOptimize(qvn::test_runner::markers(dir.str()));
}
BENCHMARK(BM_TestRunnerMarkers)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
