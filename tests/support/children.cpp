/*
 * Looks at processes through Linux's /proc. children_of_self takes one snapshot, while
 * process_named and process_ends_within poll every 10 ms until their limit, both asking state_of
 * whether a process is still alive.
 */
#include "children.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qvn::test {

std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  std::error_code ec;
  // The kernel lists children under the thread that started them, so each thread is visited. With
  // the error_code an unreadable directory gives an empty loop instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

namespace {
// The state letter of /proc/PID/stat, or 0 when the process is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The name in parentheses may itself hold a ')', so the last one counts: in "12 (a) b) S 1" the
  // state is the 'S' two places after it.
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}
}  // namespace

pid_t process_named(const std::string& name, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string id = entry.path().filename().string();
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string argv0;
      // Arguments are separated by null bytes, so this reads argv[0] alone. It must match in full:
      // "/usr/bin/node" is not "node".
      if (!std::getline(in, argv0, '\0') || argv0 != name) continue;
      const pid_t pid = std::stoi(id);
      const char state = state_of(pid);
      if (state != 0 && state != 'Z' && state != 'X') return pid;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool process_ends_within(pid_t pid, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const char state = state_of(pid);
    // A zombie has finished running even if its parent has not reaped it, so it counts as ended.
    if (state == 0 || state == 'Z' || state == 'X') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qvn::test
