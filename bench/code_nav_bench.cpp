// Code navigation's "grep" timed in the same run against ripgrep on one thread over the same
// files (`rg -j1 --no-ignore`; its time includes starting the process), on two trees: 4000
// generated source files (about 40 MB) and a copy of the first 4000 files of /usr/include/boost
// in sorted path order (about 44 MB; skipped when Boost's headers are absent). The counters give
// both times per search and their ratio.
//
//   build/release/bin/qvn_code_nav_bench
//
// The patterns match a few hundred lines at most, so neither side stops early: code navigation
// ends a search at 400 results and 20 per file.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/fs/code_nav.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 40, kSubdirs = 10, kFilesPerDir = 10;  // 4000 files
constexpr std::size_t kFileBytes = 10000;

// Lines shaped like C-family source; a few carry the words the patterns look for, and many carry
// near misses that the searches must reject.
std::string make_file(std::mt19937& rng) {
  static const char* const kWords[] = {"value", "count", "index", "buffer", "result", "config", "handler",
                                       "stream", "node", "entry", "deprecatedFlag", "undeprecated", "TODOS",
                                       "Exception", "errorCode", "ParseError", "FIXME", "status"};
  static const char* const kShapes[] = {"  const auto %1 = %2(%3, %4);", "  if (%1 == nullptr) return %2;",
                                        "  // %1 keeps the %2 of each %3", "  for (auto& %1 : %2) %3.push_back(%1);",
                                        "  throw %1(\"%2 failed\");", "  %1_%2 += %3 * 2;", "}", ""};
  const auto pick = [&](auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)]; };
  std::string out;
  while (out.size() < kFileBytes) {
    std::string line = pick(kShapes);
    for (char slot = '1'; slot <= '4'; ++slot) {
      const std::string mark = std::string("%") + slot;
      for (std::size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, 2, pick(kWords));
    }
    const int roll = std::uniform_int_distribution<int>(0, 9999)(rng);
    if (roll < 2) line += "  // TODO(cache): drop this copy";
    else if (roll < 4) line += (roll % 2 ? "  // Deprecated: use the new one" : "  // DEPRECATED since 2.0");
    else if (roll < 6) line += "  catch (const IoException42& e) {}";
    out += line;
    out += '\n';
  }
  return out;
}

struct Tree {
  virtual ~Tree() = default;
  std::string str() const { return tmp.str(); }
  qvn::test::TempDir tmp;
};

struct GeneratedTree : Tree {
  GeneratedTree() {
    std::mt19937 rng(20261217);
    for (int d = 0; d < kDirs; ++d)
      for (int s = 0; s < kSubdirs; ++s)
        for (int f = 0; f < kFilesPerDir; ++f) {
          tmp.write("src/m" + std::to_string(d) + "/p" + std::to_string(s) + "/f" + std::to_string(f) + ".cc",
                    make_file(rng));
        }
  }
};

// The first 4000 regular files below /usr/include/boost, sorted by path bytes, copied with their
// relative paths; empty when the headers are absent.
struct BoostTree : Tree {
  BoostTree() {
    const fs::path root = "/usr/include/boost";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (e.is_regular_file() && !e.is_symlink()) all.push_back(e.path());
    }
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    if (all.size() > 4000) all.resize(4000);
    for (const auto& from : all) {
      const fs::path to = tmp.path() / fs::relative(from, root);
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to);
    }
    files = all.size();
  }
  std::size_t files = 0;
};

const Tree& generated() {
  static const GeneratedTree t;
  return t;
}

const BoostTree& boost_headers() {
  static const BoostTree t;
  return t;
}

struct Search {
  const char* name;
  const char* pattern;
  bool ignore_case;
};
const Search kSearches[] = {
    {"literal", "TODO\\(cache\\)", false},
    {"icase_word", "\\bdeprecated\\b", true},
    {"class_quantifier", "[A-Z][a-z]+Exception[0-9]+\\b", false},
    // No text every match must hold: every line goes through the matcher.
    {"no_required_text", "[A-Za-z]\\d{3,}\\b", false},
};

// On Boost's headers; each matches at most a few hundred lines there.
const Search kBoostSearches[] = {
    {"literal", "BOOST_ASSERT_MSG", false},
    {"icase_word", "\\bdeprecated\\b", true},
    {"class_quantifier", "[A-Z][a-z]+Exception[0-9]+\\b", false},
    {"no_literal", "[A-Z][a-z]+_[0-9]+x", false},
    {"no_literal_classes", "\\b[A-Z]{3,}[0-9]+[a-z]{2}\\b", false},
};

std::size_t ours(const Tree& tree, const Search& s) {
  const std::string base = tree.str();
  nlohmann::json fields{{"kind", "code_nav"}, {"op", "grep"}, {"pattern", s.pattern}, {"ignoreCase", s.ignore_case}};
  const qvn::BridgeMsg request = qvn::BridgeMsg::from_json(fields);
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  const qvn::code_nav::StopFn stop = [deadline] { return Clock::now() >= deadline; };
  const auto result = qvn::code_nav::run(base, base, request, stop);
  if (!result) return 0;
  return std::get<std::vector<std::string>>(result->found).size();
}

bool ripgrep(const Tree& tree, const Search& s) {
  std::vector<std::string> args{"rg", "-j1", "--no-ignore", "--count"};
  if (s.ignore_case) args.emplace_back("-i");
  args.insert(args.end(), {"-e", s.pattern, tree.str()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

void grep_against_ripgrep(benchmark::State& state, const Tree& tree, const Search& s) {
  state.SetLabel(s.name);
  double our_s = 0, rg_s = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    found = ours(tree, s);
    const auto t1 = Clock::now();
    if (!ripgrep(tree, s)) {
      state.SkipWithError("rg did not run");
      return;
    }
    const auto t2 = Clock::now();
    const double mine = std::chrono::duration<double>(t1 - t0).count();
    our_s += mine;
    rg_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(mine);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["matches"] = static_cast<double>(found);
  state.counters["ours_ms"] = our_s / n * 1e3;
  state.counters["rg_ms"] = rg_s / n * 1e3;
  state.counters["ratio"] = our_s / rg_s;
}
void BM_GrepAgainstRipgrep(benchmark::State& state) {
  grep_against_ripgrep(state, generated(), kSearches[state.range(0)]);
}

void BM_BoostGrepAgainstRipgrep(benchmark::State& state) {
  if (boost_headers().files == 0) {
    state.SkipWithError("no /usr/include/boost");
    return;
  }
  grep_against_ripgrep(state, boost_headers(), kBoostSearches[state.range(0)]);
}

BENCHMARK(BM_GrepAgainstRipgrep)
    ->DenseRange(0, std::size(kSearches) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_BoostGrepAgainstRipgrep)
    ->DenseRange(0, std::size(kBoostSearches) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
