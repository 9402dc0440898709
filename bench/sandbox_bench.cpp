// Cost of running `true` through the sandbox launcher, against bubblewrap alone and no sandbox.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/exec/sandbox.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void run(std::vector<std::string> args, benchmark::State& state) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError("command failed");
}

// A connected folder and home folder outside the temporary areas, like a user's checkout.
struct Folder {
  qvn::test::TempDir dir{fs::path(QVN_BIN_DIR).parent_path() / "bench-fixtures"};
  std::string root = (dir / "home/proj").string();
  qvn::Profiles profiles;
  Folder() {
    fs::create_directories(root);
    profiles = *qvn::sandbox::sandbox_profiles(root, std::nullopt, {}, (dir / "home").string(), {});
  }
};

void BM_Unsandboxed(benchmark::State& state) {
  for (auto _ : state) run({"/bin/true"}, state);
}

void BM_BubblewrapAlone(benchmark::State& state) {
  for (auto _ : state)
    run({"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
         "--die-with-parent", "--cap-drop", "ALL", "/bin/true"},
        state);
}

void BM_LauncherExecProfile(benchmark::State& state) {
  const Folder f;
  for (auto _ : state) run({qvn::sandbox::launcher_path(), "-p", f.profiles.exec, "/bin/true"}, state);
}

void BM_LauncherToolProfile(benchmark::State& state) {
  const Folder f;
  for (auto _ : state) run({qvn::sandbox::launcher_path(), "-p", f.profiles.tool, "/bin/true"}, state);
}

void BM_BuildProfiles(benchmark::State& state) {
  const Folder f;
  for (auto _ : state)
    benchmark::DoNotOptimize(qvn::sandbox::sandbox_profiles(f.root, std::nullopt, {}, (f.dir / "home").string(), {}));
}

}  // namespace

BENCHMARK(BM_Unsandboxed)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BubblewrapAlone)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LauncherExecProfile)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LauncherToolProfile)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BuildProfiles)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK_MAIN();
