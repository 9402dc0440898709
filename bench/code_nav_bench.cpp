// Code navigation's "grep" against ripgrep on one thread, side by side in one run, over a copy of
// the first 4000 regular files below /usr/include/boost in sorted path order (about 35 MB).
//
//   build/release/bin/qvn_code_nav_bench [--rounds N] [--tree DIR]
//
// Each round runs, for every pattern and in alternating order, the three searches:
//   in-process     code_nav::run in this process;
//   whole-process  qvn_code_nav_search (next to this binary): a process that starts, runs the one
//                  request and prints its match texts into a pipe this process reads;
//   rg             `rg -j1 -n --no-ignore -m 20 PATTERN` in the copied folder, its output read
//                  from a pipe and the process killed at the 400th line, as a bridge that spawns
//                  it with the search's limits (400 results, 20 per file) would.
// The medians of the rounds and the median of each round's ratio are printed, for the elapsed
// time and for the processor time (user and system, of the thread or of the reaped process),
// with the machine's load (/proc/loadavg) beside them: other work on the machine moves both
// sides alike, so only the ratios of one run mean anything; under load the processor times vary
// less than the elapsed ones.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/code_nav.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 4000;
constexpr std::size_t kRgLines = 400;

struct Search {
  const char* pattern;
  bool ignore_case;
};
const Search kSearches[] = {
    {"TODO", false},
    {"\\bdeprecated\\b", true},
    {"std::[a-z]+_ptr<", false},
    {"[A-Z][a-z]+_[0-9]+x", false},
    // Matches in nearly every file: the 400-result cap is reached in the first few dozen.
    {"return", false},
};

// The first kFiles regular files below `root`, sorted by path bytes, copied with their relative
// paths.
struct Corpus {
  explicit Corpus(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (e.is_regular_file() && !e.is_symlink()) all.push_back(e.path());
    }
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    if (all.size() > kFiles) all.resize(kFiles);
    for (const auto& from : all) {
      const fs::path to = tmp.path() / fs::relative(from, root);
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to);
      bytes += fs::file_size(to);
    }
    files = all.size();
  }
  qvn::test::TempDir tmp;
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Timed {
  double ms = -1;  // below 0: the run failed
  double cpu_ms = 0;
  std::size_t lines = 0;
};

double cpu_ms(const rusage& ru) {
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double thread_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return cpu_ms(ru);
}

Timed in_process(const std::string& dir, const Search& s) {
  const double c0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  const nlohmann::json fields{{"kind", "code_nav"}, {"op", "grep"}, {"pattern", s.pattern}, {"ignoreCase", s.ignore_case}};
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  const qvn::code_nav::StopFn stop = [deadline] { return Clock::now() >= deadline; };
  const auto result = qvn::code_nav::run(dir, dir, qvn::BridgeMsg::from_json(fields), stop);
  if (!result) return {};
  return {ms_since(t0), thread_cpu_ms() - c0, std::get<std::vector<std::string>>(result->found).size()};
}

// Runs the command in `dir` with its output in a pipe; reads lines until the end or `max_lines`,
// then kills the process. The time includes starting and reaping it.
Timed spawned(std::vector<std::string> args, const std::string& dir, std::size_t max_lines) {
  const auto t0 = Clock::now();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  std::size_t lines = 0;
  char buf[65536];
  while (lines < max_lines) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  if (lines >= max_lines) ::kill(pid, SIGKILL);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const bool ok = lines >= max_lines || (WIFEXITED(status) && WEXITSTATUS(status) <= 1);
  if (!ok) return {};
  return {ms_since(t0), cpu_ms(ru), std::min(lines, max_lines)};
}

Timed whole_process(const std::string& searcher, const std::string& dir, const Search& s) {
  std::vector<std::string> args{searcher, dir, s.pattern};
  if (s.ignore_case) args.emplace_back("--ignore-case");
  return spawned(std::move(args), dir, SIZE_MAX);
}

std::vector<std::string> rg_args(const Search& s) {
  std::vector<std::string> args{"rg", "-j1", "-n", "--no-ignore", "-m", "20"};
  if (s.ignore_case) args.emplace_back("-i");
  args.insert(args.end(), {"-e", s.pattern});
  return args;
}

Timed ripgrep(const std::string& dir, const Search& s) { return spawned(rg_args(s), dir, kRgLines); }

struct Figures {
  std::vector<double> in, whole, rg, in_ratio, whole_ratio;
  std::vector<double> in_cpu, whole_cpu, rg_cpu, in_cpu_ratio, whole_cpu_ratio;
  std::size_t matches = 0, rg_lines = 0;
  bool failed = false;
};

void one_round(int round, const std::string& searcher, const std::string& dir, const Search& s, Figures& f) {
  Timed in, whole, rg;
  // Alternating order, so neither side always runs on a cache or CPU state the other left.
  if (round % 2 == 0) {
    in = in_process(dir, s);
    rg = ripgrep(dir, s);
    whole = whole_process(searcher, dir, s);
  } else {
    whole = whole_process(searcher, dir, s);
    rg = ripgrep(dir, s);
    in = in_process(dir, s);
  }
  if (in.ms < 0 || whole.ms < 0 || rg.ms < 0) {
    f.failed = true;
    return;
  }
  f.in.push_back(in.ms);
  f.whole.push_back(whole.ms);
  f.rg.push_back(rg.ms);
  f.in_ratio.push_back(in.ms / rg.ms);
  f.whole_ratio.push_back(whole.ms / rg.ms);
  f.in_cpu.push_back(in.cpu_ms);
  f.whole_cpu.push_back(whole.cpu_ms);
  f.rg_cpu.push_back(rg.cpu_ms);
  f.in_cpu_ratio.push_back(in.cpu_ms / rg.cpu_ms);
  f.whole_cpu_ratio.push_back(whole.cpu_ms / rg.cpu_ms);
  f.matches = in.lines;
  f.rg_lines = rg.lines;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  fs::path root = "/usr/include/boost";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--tree") root = argv[i + 1];
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::printf("%s is not a folder: nothing to measure\n", root.c_str());
    return 0;
  }
  const std::string searcher = (fs::read_symlink("/proc/self/exe").parent_path() / "qvn_code_nav_search").string();
  const Corpus corpus(root);
  const std::string dir = corpus.tmp.str();
  std::printf("code_nav grep vs `rg -j1 -n --no-ignore -m 20` (read until %zu lines), %zu files (%.1f MB) from %s\n",
              kRgLines, corpus.files, static_cast<double>(corpus.bytes) / 1e6, root.c_str());
  std::printf("median of %d alternating rounds (1 warm-up round not counted); ms; ratio = median of the rounds' ratios\n",
              rounds);
  std::printf("%-21s %7s | %-33s | %-15s | %-33s | %-15s | %s\n", "", "", "elapsed ms", "elapsed ratio",
              "processor ms (user+system)", "processor ratio", "");
  std::printf("%-21s %7s | %9s %11s %11s | %6s %8s | %9s %11s %11s | %6s %8s | %s\n", "pattern", "matches", "rg -j1",
              "in-process", "whole", "in/rg", "whole/rg", "rg -j1", "in-process", "whole", "in/rg", "whole/rg",
              "load before / after");
  for (const Search& s : kSearches) {
    const std::string load_before = loadavg();
    Figures f;
    for (int round = -1; round < rounds && !f.failed; ++round) {
      Figures warm;
      one_round(round, searcher, dir, s, round < 0 ? warm : f);
      f.failed = f.failed || warm.failed;
    }
    const std::string name = std::string(s.pattern) + (s.ignore_case ? " (-i)" : "");
    if (f.failed) {
      std::printf("%-21s a run failed\n", name.c_str());
      continue;
    }
    std::printf("%-21s %3zu/%3zu | %9.2f %11.2f %11.2f | %6.3f %8.3f | %9.2f %11.2f %11.2f | %6.3f %8.3f | %s / %s\n",
                name.c_str(), f.matches, f.rg_lines, median(f.rg), median(f.in), median(f.whole), median(f.in_ratio),
                median(f.whole_ratio), median(f.rg_cpu), median(f.in_cpu), median(f.whole_cpu),
                median(f.in_cpu_ratio), median(f.whole_cpu_ratio), load_before.c_str(), loadavg().c_str());
    std::fflush(stdout);
  }
  return 0;
}
