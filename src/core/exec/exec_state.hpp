#pragma once
// What command execution keeps for one connected folder: the host's description of how commands
// may run, the task ids approved for automatic runs, the cached exec PATH, the sandbox profiles
// and the git directories found when the folder's connection was prepared.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_semaphore.hpp"
#include "core/exec/exec_env.hpp"
#include "core/exec/exec_types.hpp"
#include "core/exec/git_trust.hpp"
#include "core/exec/tool_env.hpp"

namespace qvn {

class FsGate;

// Given by the host for every connected folder.
struct ExecHost {
  EnvPairs env;             // the host's environment, captured once, in its order
  std::string home;         // the user's home folder
  std::string support_dir;  // the application's support folder
  bool sandbox = true;      // commands and tools run under sandbox profiles
  bool auto_approve = false;
  std::uint8_t platform = 0;  // kPlatformWindows, or any other value for POSIX
  // Asks the user about a command; may take any time. Callable from any thread.
  std::function<boost::asio::awaitable<ConfirmAnswer>(ConfirmRequest)> confirm;
  // Told after the approved task ids changed; may be empty. Callable from any thread.
  std::function<void()> approvals_changed;
  std::uint64_t timeout_ms = 120000;  // limit of one command of the exec route
};

// A value behind its own mutex, held only to copy or change it, never across a wait.
template <typename T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

class ExecState {
 public:
  // launcher: the sandbox launcher that runs the mise probe and the tools under a profile.
  explicit ExecState(ExecHost host, std::string launcher = tool_env::launcher_path());
  ExecState(const ExecState&) = delete;
  ExecState& operator=(const ExecState&) = delete;

  const ExecHost& host() const { return host_; }
  // The sandbox launcher that commands and tools run through while the sandbox is on.
  const std::string& launcher() const { return launcher_; }

  // --- approvals (callbacks run with no lock held) ---
  // Approves the task's later commands (a "run all" answer); a second approval changes nothing.
  void approve(const std::string& task_id);
  bool is_approved(std::string_view task_id) const;
  // Forgets every approval and tells the host, even when nothing was approved.
  void clear();
  // Forgets one approval, telling the host only when it was there.
  void revoke(std::string_view task_id);
  void changed() const;
  std::size_t auto_approved_count() const;

  // --- what the preparation of a connection stores ---
  std::optional<std::string> exec_profile() const { return exec_profile_.get(); }
  void set_exec_profile(std::optional<std::string> profile) { exec_profile_.set(std::move(profile)); }
  void set_tool_profile(std::optional<std::string> profile) { tool_profile_.set(std::move(profile)); }
  void set_tool_scope(std::optional<ReadScope> scope) { tool_scope_.set(std::move(scope)); }
  void set_git_paths(std::optional<GitPaths> paths) { git_paths_.set(std::move(paths)); }
  void set_protected(std::vector<GitPaths> paths) { protected_.set(std::move(paths)); }
  // Forgets the exec PATH (after a resolution in progress has ended) so the next use resolves it.
  boost::asio::awaitable<void> clear_path_cache();

  // The connected folder's own temporary folder, which sandboxed commands and tools see at /tmp;
  // nothing before the first preparation or without a support folder.
  std::optional<std::string> private_tmp() const { return private_tmp_.get(); }
  std::optional<GitPaths> git_paths() const { return git_paths_.get(); }
  std::vector<GitPaths> protect_paths() const { return protected_.get(); }
  ToolSandbox tool_sandbox() const;
  // What the tool profile lets tools read; nothing while the sandbox is off.
  std::optional<ReadScope> tool_reach() const;

  // Refreshes everything above that depends on the repository and the home folder, before a
  // connection attempt: the PATH cache is emptied, then the trusted and protected git paths and
  // (with the sandbox on) the profiles are found under the folder's general gate. Never fails: a
  // failed step leaves its slots empty. Only the newest preparation stores anything, so one that
  // its connection attempt abandoned never overwrites what a later one found. (prepare.cpp)
  boost::asio::awaitable<void> prepare(std::string root, FsGate gate, ProcRunner run = proc::run);

  // --- running ---
  // The exec PATH, resolved at most once per preparation; concurrent callers share one resolution.
  boost::asio::awaitable<std::string> exec_path(std::optional<std::string> folder);
  boost::asio::awaitable<ToolEnv> tool_env(std::optional<std::string> folder);

 private:
  boost::asio::awaitable<std::string> resolve_exec_path(const std::optional<std::string>& folder) const;

  const ExecHost host_;
  const std::string launcher_;
  Locked<std::set<std::string, std::less<>>> approved_;
  AsyncMutex path_lock_;
  std::optional<std::string> path_cache_;  // guarded by path_lock_
  Locked<std::optional<std::string>> exec_profile_;
  Locked<std::optional<std::string>> tool_profile_;
  Locked<std::optional<ReadScope>> tool_scope_;
  Locked<std::optional<GitPaths>> git_paths_;
  Locked<std::vector<GitPaths>> protected_;
  Locked<std::optional<std::string>> private_tmp_;
  std::atomic<std::uint64_t> preparations_{0};  // preparations started so far
  std::mutex store_mutex_;                       // one preparation stores at a time
};

}  // namespace qvn
