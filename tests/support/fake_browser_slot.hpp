#pragma once
// A browser slot for core and connection tests: it remembers what the core asked of it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_browser.hpp"

namespace qvn::test {

class FakeBrowserSlot : public BrowserSlot {
 public:
  explicit FakeBrowserSlot(bool user_control = false) : user_control_(user_control) {}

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
    closed_.push_back(std::move(task_id));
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
  int stops_ = 0;
  std::vector<std::optional<std::string>> closed_;
};

}  // namespace qvn::test
