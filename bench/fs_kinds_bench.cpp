// Cost of the file tools on a real temporary folder: the scope check and the descriptor checks
// each call makes, the replace-by-rename write, the tree walk of listAll, and the protected-git
// check every write and delete pays.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/fs/fs_kinds.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/scope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A folder shaped like a small project: a git directory and `dirs` folders of 10 files each.
struct Project {
  explicit Project(int dirs) {
    fs::create_directories(tmp.path() / ".git/hooks");
    std::ofstream(tmp.path() / ".git/HEAD") << "ref: refs/heads/main\n";
    for (int d = 0; d < dirs; ++d)
      for (int f = 0; f < 10; ++f) tmp.write("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".c", "int x;\n");
    guard = qvn::GitGuard{tmp.str(), qvn::git_trust::protected_git_dirs(std::nullopt, tmp.str())};
  }
  qvn::test::TempDir tmp;
  qvn::GitGuard guard;
};

void BM_ScopeSafeFrom(benchmark::State& state) {
  const Project project(1);
  for (auto _ : state) benchmark::DoNotOptimize(qvn::scope::safe_from(project.tmp.str(), "src/d0/new/file.c"));
}
BENCHMARK(BM_ScopeSafeFrom);

void BM_Read(benchmark::State& state) {
  const Project project(1);
  project.tmp.write("big.txt", std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(qvn::fs_kinds::read(project.tmp.str(), "big.txt"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Read)->Arg(1 << 10)->Arg(1 << 20);

void BM_Write(benchmark::State& state) {
  const Project project(1);
  const std::string content(static_cast<std::size_t>(state.range(0)) * 4 / 3, 'Q');
  for (auto _ : state)
    benchmark::DoNotOptimize(qvn::fs_kinds::write(project.tmp.str(), "src/d0/out.c", content, project.guard));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Write)->Arg(1 << 10)->Arg(1 << 20);

void BM_GitGuardCheck(benchmark::State& state) {
  const Project project(1);
  const std::string target = project.tmp.str() + "/src/d0/f0.c";
  for (auto _ : state)
    benchmark::DoNotOptimize(qvn::git_trust::assert_git_path_allowed(project.guard, target, "src/d0/f0.c", false));
}
BENCHMARK(BM_GitGuardCheck);

void BM_ListAll(benchmark::State& state) {
  const Project project(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qvn::fs_kinds::list_all(project.tmp.str()));
}
BENCHMARK(BM_ListAll)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
