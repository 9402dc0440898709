// Throughput of the JavaScript-semantics helpers on inputs the tools see: file contents in
// base64, paths of a deep tree, long texts cut for messages.

#include <string>

#include <benchmark/benchmark.h>

#include "core/js/base64_lenient.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace {

// Each line is 40 base64 characters and a newline, and decodes to 30 bytes without padding. Only
// whole lines are added: a request for 1024 bytes gives 25 lines, 1025 bytes. The decoder meets a
// newline every 41 bytes.
std::string base64_text(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "aGVsbG8gd29ybGQgZnJvbSB0aGUgYmVuY2htYXJr\n";
  return text;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qvn::base64_lenient::decode(text));
  // Throughput is counted in encoded input bytes, not in decoded ones.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Normalize(benchmark::State& state) {
  // Mixes `.`, `..` and a doubled slash; the path reduces to
  // `/home/user/project/src/core/js/node_path.cpp`.
  const std::string path = "/home/user/project/./src/../src/core//js/../js/node_path.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(qvn::node_path::normalize(path));
}
BENCHMARK(BM_Normalize);

void BM_Relative(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qvn::node_path::relative("/home/user/project/src/core", "/home/user/project/tests/data/js"));
}
BENCHMARK(BM_Relative);

void BM_TrimAndPrefix(benchmark::State& state) {
  // U+3000 and a space in front, U+FEFF at the end: JavaScript's trim removes all of them, while a
  // trim for ASCII spaces would miss the first and the last.
  std::string text = "\xE3\x80\x80 ";
  // Each round is 17 bytes in UTF-8 but 11 UTF-16 units, as the emoji takes two. The cut at 4000
  // units therefore falls in round 364 of 1000, and byte offsets can't stand in for unit counts.
  for (int i = 0; i < 1000; ++i) text += "\xED\x95\x9C\xEA\xB8\x80 text \xF0\x9F\x98\x80 ";
  text += "\xEF\xBB\xBF";
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvn::js_text::js_trim(text));
    benchmark::DoNotOptimize(qvn::js_text::utf16_prefix(text, 4000));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_TrimAndPrefix);

void BM_NullBytesText(benchmark::State& state) {
  std::string value(std::size_t{4096}, 'a');
  // A `std::string` keeps its full length past a NUL, so the helper gets all 4096 bytes with the
  // NUL at index 100.
  value[100] = '\0';
  for (auto _ : state) benchmark::DoNotOptimize(qvn::node_error::null_bytes(value));
}
BENCHMARK(BM_NullBytesText);

}  // namespace

BENCHMARK_MAIN();
