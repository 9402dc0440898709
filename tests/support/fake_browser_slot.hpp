/*
 * Stands in for the browser behind `BridgeCore`: an operation stores what it was given or raises a
 * counter, and no browser is started. Recorders and readers share one mutex, so a test can look at
 * the records while the core runs on another thread. The getters hand out copies, which do not
 * change under a caller that keeps them.
 */
#pragma once
// A browser slot for core and connection tests: it remembers what the core asked of it and
// answers every run with a given answer.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/core_browser.hpp"

namespace qvn::test {

class FakeBrowserSlot : public BrowserSlot {
 public:
  // One run as the core asked for it.
  struct Run {
    std::string root;
    std::string working_dir;
    std::optional<std::string> task_id;
    BrowserSpec fields;
  };

  explicit FakeBrowserSlot(bool user_control = false, BrowserAnswer answer = {})
      : user_control_(user_control), answer_(std::move(answer)) {}

  boost::asio::awaitable<BrowserAnswer> run_request(const BridgeCore& core, Folder working,
                                                    std::optional<std::string> task_id, BrowserSpec fields) override {
    // The body starts when the awaitable is awaited, so a request that is made but not awaited
    // leaves no record, and `core` must still be alive then. Holding the lock is fine because
    // nothing suspends before `co_return`; a `co_await` added here would keep the mutex locked
    // across a suspension.
    std::lock_guard lock(mu_);
    runs_.push_back(Run{core.root(), working.path(), std::move(task_id), std::move(fields)});
    co_return answer_;
  }

  bool is_user_control() const override {
    std::lock_guard lock(mu_);
    return user_control_;
  }
  void set_user_control(bool user) override {
    std::lock_guard lock(mu_);
    user_control_ = user;
  }
  void request_stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  void start_close_task(std::optional<std::string> task_id) override {
    std::lock_guard lock(mu_);
    // A call without an id is stored as an empty entry, so the size of `closed()` is the number of
    // calls.
    closed_.push_back(std::move(task_id));
  }

  boost::asio::awaitable<void> dispose() override {
    std::lock_guard lock(mu_);
    ++disposals_;
    co_return;
  }

  std::vector<Run> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  int disposals() const {
    std::lock_guard lock(mu_);
    return disposals_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  std::vector<std::optional<std::string>> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  bool user_control_;
  BrowserAnswer answer_;
  std::vector<Run> runs_;
  int disposals_ = 0;
  int stops_ = 0;
  std::vector<std::optional<std::string>> closed_;
};

}  // namespace qvn::test
