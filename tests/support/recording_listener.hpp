#pragma once
// A host listener for tests: keeps every event with the name of the thread that delivered it,
// and lets the test wait for what it expects.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ffi/host_listener.hpp"

namespace qvn::test {

class RecordingListener : public ffi::HostListener {
 public:
  // With `fail_at`, the delivery of the event with that index (from 0) throws instead.
  explicit RecordingListener(std::optional<std::size_t> fail_at = std::nullopt) : fail_at_(fail_at) {}

  void onEvent(ffi::HostEvent event) override;

  std::vector<ffi::HostEvent> events() const;
  std::vector<std::string> thread_names() const;
  // Waits until the events satisfy `done`; false when they did not within the limit.
  bool wait_for(const std::function<bool(const std::vector<ffi::HostEvent>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits for `exited` and gives its code.
  std::optional<int> wait_exited(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ffi::HostEvent> events_;
  std::vector<std::string> threads_;
  std::size_t calls_ = 0;
  std::optional<std::size_t> fail_at_;
};

// Waits until the object behind `weak` is gone (the host released it); false when it was not
// within the limit.
template <class T>
bool released_within(const std::weak_ptr<T>& weak, std::chrono::milliseconds limit = std::chrono::seconds(20));
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

template <class T>
bool released_within(const std::weak_ptr<T>& weak, std::chrono::milliseconds limit) {
  return wait_until([&] { return weak.expired(); }, limit);
}

// The name of the calling thread.
std::string this_thread_name();

// The number of threads of this process.
std::size_t thread_count();

}  // namespace qvn::test
