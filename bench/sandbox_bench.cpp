// Cost of running /bin/true through the sandbox launcher, against a bare bubblewrap given the
// launcher's own mounts and namespaces for the same profile (the same arguments, binds from the same
// descriptors; no filter, no second stage) and no sandbox at all, in one run: the two are started
// in turn, launcher then bubblewrap, and the ratio is taken pair by pair so a drift of the
// machine's speed hits both. Each profile is measured at the machine's own load and again with
// eight busy loops beside it (QVN_BENCH_LOAD sets how many; 0 skips that round), with the load
// average printed beside each figure. Then the in-process parts of a launch: building the
// profiles and planning the launch.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "core/exec/sandbox.hpp"
#include "core/exec/host_places.hpp"
#include "sandbox_exec/bwrap_layout.hpp"
#include "sandbox_exec/launch_plan.hpp"
#include "sandbox_exec/linux_places.hpp"
#include "sandbox_exec/profile.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sx = qvn::sandbox_exec;
using Clock = std::chrono::steady_clock;

// A connected git checkout and home folder outside the temporary areas, like a user's, with a
// support folder for the folder's own temporary folder. The launcher and its planner find the
// home folder and that folder in the environment, as the core hands them over.
struct Folder {
  qvn::test::TempDir dir{fs::path(QVN_BIN_DIR).parent_path() / "bench-fixtures"};
  std::string home = (dir / "home").string();
  std::string root = (dir / "home/proj").string();
  qvn::GitPaths git{root + "/.git", root + "/.git"};
  qvn::Profiles profiles;
  Folder() {
    fs::create_directories(root);
    fs::create_directories(dir / "support");
    for (const char* d : {".cache", ".cargo/registry", ".config/git", ".local/share"}) fs::create_directories(dir / "home" / d);
    const std::string init = "git init -q '" + root + "'";
    if (std::system(init.c_str()) != 0) std::abort();
    profiles = *qvn::sandbox::sandbox_profiles(root, git, {git}, home, {});
    ::setenv("HOME", home.c_str(), 1);
    ::setenv(std::string(sx::kPrivateTmpVariable).c_str(), (dir / "support/sandbox-tmp/bench").c_str(), 1);
  }
};

std::optional<sx::LaunchPlan> plan_of(const std::string& profile_text) {
  sx::ParseError perr;
  const auto profile = sx::parse(profile_text, perr);
  if (!profile) return std::nullopt;
  std::string error;
  return sx::plan_launch(*profile, sx::host_places_from_environment(), error);
}

// bubblewrap's words for the same layout and namespaces, binds from the same descriptors; `data`
// holds the empty sources of hidden files, `fds` every descriptor it inherits.
std::vector<std::string> bwrap_argv(const sx::LaunchPlan& plan, std::vector<qvn::UniqueFd>& data, std::vector<int>& fds) {
  std::vector<std::string> a = {sx::kBwrap, "--unshare-pid", "--as-pid-1", "--new-session", "--cap-drop", "ALL"};
  if (!plan.mounts.network) a.emplace_back("--unshare-net");
  const auto layout = sx::layout_args(plan.mounts, true, data);
  if (!layout) std::abort();
  a.insert(a.end(), layout->begin(), layout->end());
  for (const auto& fd : data) fds.push_back(fd.get());
  for (const auto& fd : plan.mounts.sources) fds.push_back(fd.get());
  return a;
}

// Wall time of one run, in milliseconds; negative when the command failed. `fds` are inherited.
double run_once(std::vector<std::string> args, const std::vector<int>& fds = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // A descriptor duplicated onto itself is kept open across the exec.
  for (const int fd : fds) ::posix_spawn_file_actions_adddup2(&actions, fd, fd);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ok = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                  ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto end = Clock::now();
  ::posix_spawn_file_actions_destroy(&actions);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The one-minute load average.
double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// `n` busy loops beside the measurement, ended with the object.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Launcher and bubblewrap in turn for one profile; prints both medians and the ratio.
void compare(const char* name, const std::string& profile, int pairs, const char* round) {
  auto plan = plan_of(profile);
  if (!plan) {
    std::printf("%s: the profile could not be planned\n", name);
    return;
  }
  std::vector<double> ours, peer, ratio, bare;
  for (int i = -2; i < pairs; ++i) {  // two pairs of warm-up
    std::vector<qvn::UniqueFd> data;
    std::vector<int> fds;
    const double a = run_once({qvn::sandbox::launcher_path(), "-p", profile, "/bin/true"});
    std::vector<std::string> peer_argv = bwrap_argv(*plan, data, fds);
    peer_argv.insert(peer_argv.end(), {"--", "/bin/true"});
    const double b = run_once(std::move(peer_argv), fds);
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
  std::printf("%-7s %-13s launcher %6.2f ms   bwrap (same %zu mounts) %6.2f ms   ratio %.3f (min %.3f, max %.3f)   "
              "no sandbox %5.2f ms   load %.2f\n",
              round, name, median(ours), plan->mounts.ops.size() + 7, median(peer), median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
              median(bare), load_average());
}

void BM_BuildProfiles(benchmark::State& state) {
  const Folder f;
  for (auto _ : state) benchmark::DoNotOptimize(qvn::sandbox::sandbox_profiles(f.root, f.git, {f.git}, f.home, {}));
}

// What the launcher does in its own process before it clones: parse, translate, plan the launch.
void BM_PlanLaunch(benchmark::State& state) {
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
BENCHMARK(BM_PlanLaunch)->Unit(benchmark::kMicrosecond)->Iterations(200);

int main(int argc, char** argv) {
  const auto number = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
  };
  const int pairs = std::max(number("QVN_BENCH_PAIRS", 40), 1);
  const int busy = number("QVN_BENCH_LOAD", 8);
  {
    const Folder f;
    const std::vector<std::pair<const char*, std::string>> profiles = {
        {"exec profile", f.profiles.exec}, {"tool profile", f.profiles.tool},
        {"git probe", std::string(qvn::sandbox::kProbeProfile)}};
    for (const auto& [name, text] : profiles) compare(name, text, pairs, "as is");
    if (busy > 0) {
      const BusyLoops loops(busy);
      for (const auto& [name, text] : profiles) compare(name, text, pairs, "loaded");
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
