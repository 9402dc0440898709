// Cost of running /bin/true through the sandbox launcher, against a bare bubblewrap given the
// launcher's own mount list and namespaces for the same profile (no filter, no second stage, binds
// by path) and no sandbox at all, in one run: the two are started in
// turn, launcher then bubblewrap, and the ratio is taken pair by pair so a drift of the machine's
// speed hits both. Then the in-process parts of a launch: building the profiles and planning the
// mounts.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "core/exec/sandbox.hpp"
#include "sandbox_exec/bwrap_layout.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/mount_plan.hpp"
#include "sandbox_exec/profile.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sx = qvn::sandbox_exec;
using Clock = std::chrono::steady_clock;

// A connected git checkout and home folder outside the temporary areas, like a user's.
struct Folder {
  qvn::test::TempDir dir{fs::path(QVN_BIN_DIR).parent_path() / "bench-fixtures"};
  std::string home = (dir / "home").string();
  std::string root = (dir / "home/proj").string();
  qvn::GitPaths git{root + "/.git", root + "/.git"};
  qvn::Profiles profiles;
  Folder() {
    fs::create_directories(root);
    const std::string init = "git init -q '" + root + "'";
    if (std::system(init.c_str()) != 0) std::abort();
    profiles = *qvn::sandbox::sandbox_profiles(root, git, {git}, home, {});
  }
};

std::optional<sx::MountPlan> plan_of(const std::string& profile_text) {
  sx::ParseError perr;
  const auto profile = sx::parse(profile_text, perr);
  if (!profile) return std::nullopt;
  std::string error;
  return sx::plan_mounts(sx::translate_for_linux(*profile, sx::host_places_from_environment()), error);
}

// bubblewrap's words for the same layout and namespaces, binds named by path; `data` holds the
// empty sources of hidden files.
std::vector<std::string> bwrap_argv(const sx::MountPlan& plan, std::vector<qvn::UniqueFd>& data) {
  std::vector<std::string> a = {sx::kBwrap, "--unshare-pid", "--as-pid-1", "--new-session", "--cap-drop", "ALL"};
  if (!plan.network) a.emplace_back("--unshare-net");
  const auto layout = sx::layout_args(plan, false, data);
  if (!layout) std::abort();
  a.insert(a.end(), layout->begin(), layout->end());
  // Inherited by the bubblewrap started next, like the launcher's.
  for (const auto& fd : data) ::fcntl(fd.get(), F_SETFD, 0);
  return a;
}

// Wall time of one run, in milliseconds; negative when the command failed.
double run_once(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Launcher and bubblewrap in turn for one profile; prints both medians and the ratio.
void compare(const char* name, const std::string& profile, int pairs) {
  const auto plan = plan_of(profile);
  if (!plan) {
    std::printf("%s: the profile could not be planned\n", name);
    return;
  }
  std::vector<double> ours, peer, ratio, bare;
  for (int i = -2; i < pairs; ++i) {  // two pairs of warm-up
    std::vector<qvn::UniqueFd> data;
    const double a = run_once({qvn::sandbox::launcher_path(), "-p", profile, "/bin/true"});
    std::vector<std::string> peer_argv = bwrap_argv(*plan, data);
    peer_argv.insert(peer_argv.end(), {"--", "/bin/true"});
    const double b = run_once(std::move(peer_argv));
    const double c = run_once({"/bin/true"});
    if (a < 0 || b < 0 || c < 0) {
      std::printf("%s: a run failed\n", name);
      return;
    }
    if (i < 0) continue;
    ours.push_back(a);
    peer.push_back(b);
    bare.push_back(c);
    ratio.push_back(a / b);
  }
  std::printf("%-14s launcher %6.2f ms   bwrap (same %zu mounts) %6.2f ms   ratio %.3f (min %.3f, max %.3f)   "
              "no sandbox %5.2f ms\n",
              name, median(ours), plan->ops.size() + 7, median(peer), median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
              median(bare));
}

void BM_BuildProfiles(benchmark::State& state) {
  const Folder f;
  for (auto _ : state) benchmark::DoNotOptimize(qvn::sandbox::sandbox_profiles(f.root, f.git, {f.git}, f.home, {}));
}

// What the launcher does in its own process before it clones: parse, translate, plan.
void BM_PlanMounts(benchmark::State& state) {
  const Folder f;
  for (auto _ : state) benchmark::DoNotOptimize(plan_of(f.profiles.exec));
}

// Its parts: reading the profile, and the host's places (the environment, the agent folders of
// the temporary folders).
void BM_ParseProfile(benchmark::State& state) {
  const Folder f;
  for (auto _ : state) {
    sx::ParseError perr;
    benchmark::DoNotOptimize(sx::parse(f.profiles.exec, perr));
  }
}

void BM_HostPlaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sx::host_places_from_environment());
}

}  // namespace

BENCHMARK(BM_ParseProfile)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_HostPlaces)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_BuildProfiles)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_PlanMounts)->Unit(benchmark::kMicrosecond)->Iterations(200);

int main(int argc, char** argv) {
  const int pairs = std::getenv("QVN_BENCH_PAIRS") != nullptr ? std::atoi(std::getenv("QVN_BENCH_PAIRS")) : 40;
  {
    const Folder f;
    compare("exec profile", f.profiles.exec, pairs);
    compare("tool profile", f.profiles.tool, pairs);
    compare("git probe", std::string(qvn::sandbox::kProbeProfile), pairs);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
