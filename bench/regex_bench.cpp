// Line-search throughput of the regex engine, the way code navigation uses it: every line of a
// text corpus (the C++ library headers) tested with a bounded match. tools/regex_bench.js runs
// the same patterns over the same lines with node's RegExp; compare the ns/line figures.
//
//   build/release/bin/qvn_regex_bench [corpus folder]
//   node tools/regex_bench.js [corpus folder]

#include "base/utf.hpp"
#include "core/js/js_regex.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Must stay in step with tools/regex_bench.js.
struct BenchPattern {
  const char* name;
  const char* pattern;
  bool icase;
};
// The position in this table is the benchmark's argument, and the registered range follows the
// table's size, so a new row runs without further changes.
const BenchPattern kPatterns[] = {
    {"literal", "TODO", false},
    {"literal_long", "_GLIBCXX_NOEXCEPT", false},
    {"literal_led", "return\\s+_M_\\w+;", false},
    {"literal_icase", "noexcept", true},
    {"word_boundary", "\\bconst\\s+\\w+&", false},
    {"anchored", "^\\s*#\\s*include\\s*<", false},
    {"class_led", "[A-Z]\\w+_type\\b", false},
    {"groups", "(\\w+)::(\\w+)\\(", false},
    {"alternation", "template|typename|operator", false},
    {"dot_star", "if.*\\) *\\{$", false},
};

// Has to be set before the first call of `lines()`, which reads the folder once and keeps the
// result.
std::string corpus_dir = "/usr/include/c++/12/bits";

// Loads the corpus on the first call and returns the same lines afterwards, so all patterns run
// over identical text. Only `.h` files directly in the folder are read; a folder that can't be
// opened makes the directory iterator throw.
const std::vector<std::u16string>& lines() {
  static const std::vector<std::u16string> all = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(corpus_dir)) {
      if (e.path().extension() == ".h") files.push_back(e.path());
    }
    // Directory order is unspecified; sorting gives the same sequence of lines on every run.
    std::sort(files.begin(), files.end());
    std::vector<std::u16string> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      std::size_t from = 0;
      for (;;) {
        const std::size_t nl = s.find('\n', from);
        // On the last piece `nl` is `npos`, and `substr` cuts the huge count to the end of the
        // text. The piece is added before the break, so "a\nb\n" gives "a", "b" and an empty line,
        // and an empty file gives one empty line.
        out.push_back(qvn::utf::utf8_to_utf16(std::string_view(s).substr(from, nl - from)));
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
    }
    return out;
  }();
  return all;
}

void BM_LineSearch(benchmark::State& state) {
  const auto& p = kPatterns[state.range(0)];
  state.SetLabel(p.name);
  const auto compiled = qvn::js_regex::compile(p.pattern, p.icase);
  if (!compiled.regex) {
    state.SkipWithError(compiled.error.c_str());
    return;
  }
  // This refers into `compiled`, which must stay alive for the whole loop.
  const qvn::Regex& re = compiled.regex->regex();
  const qvn::MatchLimits limits{[] { return false; }, 0xFFFFF};
  // Fetched before the loop, so that reading and converting the corpus is not timed.
  const auto& all = lines();
  std::size_t matches = 0;
  for (auto _ : state) {
    // Reset for each pass, so the reported count is that of one pass over the corpus and does not
    // depend on the number of iterations.
    matches = 0;
    for (const auto& line : all) {
      // Adds 1 for `Matched`; every other outcome counts as 0.
      matches += re.is_match_ucs2_limited(line, limits) == qvn::LimitedMatch::Matched;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
  // The rate flag multiplies the line count by the iterations and divides by the time; the invert
  // flag turns that into seconds per line. With 10,000 lines, 100 iterations and 0.05 s, the value
  // is 5e-8, shown as 50n.
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(all.size()), benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
}
// `DenseRange` includes both ends, hence the minus one: ten patterns give arguments 0 to 9.
BENCHMARK(BM_LineSearch)->DenseRange(0, std::size(kPatterns) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // `Initialize` takes the benchmark flags out of `argv`, so a remaining first argument is the
  // corpus folder. Reading it earlier could mistake a flag for a folder.
  benchmark::Initialize(&argc, argv);
  if (argc > 1) corpus_dir = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
