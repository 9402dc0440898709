// Cost of the git trust steps and of a whole preparation of a folder's execution state, with the
// sandbox off and on (each sandboxed probe starts the launcher).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/blocking_pool.hpp"
#include "core/exec/exec_state.hpp"
#include "core/exec/git_trust.hpp"
#include "core/fs/timed_fs.hpp"
#include "support/git_fixture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qvn;
namespace fs = std::filesystem;

// Makes 81 records, two in each of 40 rounds and one at the end, in the NUL-separated form git
// uses for a listing with origins: origin, NUL, key, newline, value, NUL.
std::string config_listing() {
  // Built by count because the literal "\0" would convert to an empty string and the separators
  // would vanish.
  const std::string nul(1, '\0');
  std::string out;
  for (int i = 0; i < 40; ++i) {
    out += "file:/home/u/.gitconfig" + nul + "user.key" + std::to_string(i) + "\nvalue" + nul;
    // `i % 8` gives eight different include paths, each appearing five times: rounds 3 and 11 both
    // name `../shared/3.inc`. The listing therefore has repeated paths as well as new ones.
    out += "file:/work/repo/.git/config" + nul + "include.path\n../shared/" + std::to_string(i % 8) + ".inc" + nul;
  }
  out += "file:/home/u/.gitconfig" + nul + "core.excludesfile\n~/.gitignore_global" + nul;
  return out;
}

void BM_ParseGitConfigReads(benchmark::State& state) {
  const std::string listing = config_listing();
  for (auto _ : state) benchmark::DoNotOptimize(git_trust::parse_git_config_reads(listing, "/home/u"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(listing.size()));
}
BENCHMARK(BM_ParseGitConfigReads);

// A linked worktree: the longest road through the rules (gitfile, back link, real paths).
void BM_DecideLinkedWorktree(benchmark::State& state) {
  const test::TempDir dir;
  test::make_repo(dir / "main", dir / "home");
  test::run_git(dir / "main", "worktree add -q ../wt", dir / "home");
  // The worktree was added from inside `main` as `../wt`, so it lies beside `main`, while its git
  // directory is under `main/.git/worktrees`. The strings are made before the loop to keep path
  // building out of the timing.
  const std::string wt = (dir / "wt").string(), g = (dir / "main/.git/worktrees/wt").string(),
                    c = (dir / "main/.git").string();
  for (auto _ : state) benchmark::DoNotOptimize(git_trust::decide(wt, g, c, wt, std::nullopt));
}
BENCHMARK(BM_DecideLinkedWorktree)->Unit(benchmark::kMicrosecond);

void BM_Prepare(benchmark::State& state) {
  const bool sandbox = state.range(0) != 0;
  const test::TempDir dir;
  test::make_repo(dir / "repo", dir / "home");
  // The environment holds only HOME and PATH, and HOME is inside the temporary folder, the same
  // home the repository was made with.
  ExecHost host;
  host.env = {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  host.home = (dir / "home").string();
  host.sandbox = sandbox;
  // One `ExecState` serves all iterations, so whatever it keeps from one `prepare` is there for
  // the next.
  ExecState exec(host);
  BlockingPool pool;
  const FsGate gate(pool, 4, 15000);
  for (auto _ : state) {
    // The lambda is a temporary that lives until the end of this statement. The coroutine reads
    // `exec`, `dir` and `gate` through its captures, so it has to finish within `run_async`.
    test::run_async([&]() -> boost::asio::awaitable<int> {
      co_await exec.prepare((dir / "repo").string(), gate);
      co_return 0;
    }());
  }
  // A repository without git paths would give a time for a different road through `prepare`, so
  // the run is reported as an error instead of a figure.
  if (!exec.git_paths()) state.SkipWithError("the repository was not trusted");
}
BENCHMARK(BM_Prepare)->Arg(0)->Arg(1)->ArgNames({"sandbox"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
