#pragma once
// The road of a host's events to the main thread.
//
// The host calls its listener on its own event thread and releases it there, possibly after the
// supervisor is gone; so the relay holds the main thread only through a `MainThreadPort`, weakly,
// and never throws: a listener that threw would end the host's deliveries before `exited`, and the
// supervisor would then wait for that generation in vain. On the main thread an event is handed on
// only while its host is still the newest one; `exited` is always handed on, so that every
// generation leaves the set of live hosts.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/executor.hpp"
#include "ffi/host_listener.hpp"

namespace qvn::app {

// A thread-safe door to the main thread, closed by its owner (on the main thread) when it goes.
class MainThreadPort : public std::enable_shared_from_this<MainThreadPort> {
 public:
  explicit MainThreadPort(Executor& executor) : executor_(&executor) {}

  // From any thread: queues the task for the main thread, where it runs only if the port is
  // still open then. False when the port is closed.
  bool post(std::function<void()> task);
  // Main thread: nothing queued runs any more, nothing new is queued.
  void close();
  bool open() const;

 private:
  mutable std::mutex mutex_;
  Executor* executor_;
};

class HostEventRelay : public ffi::HostListener {
 public:
  struct Target {
    std::function<std::int64_t()> current;  // the supervisor's newest generation
    std::function<void(const ffi::HostEvent&)> onEvent;
    std::function<void(std::int64_t generation, std::int32_t code)> onExited;
  };

  HostEventRelay(std::int64_t generation, std::weak_ptr<MainThreadPort> port, Target target)
      : generation_(generation), port_(std::move(port)), target_(std::make_shared<const Target>(std::move(target))) {}

  void onEvent(ffi::HostEvent event) noexcept override;

  std::int64_t generation() const { return generation_; }

 private:
  const std::int64_t generation_;
  const std::weak_ptr<MainThreadPort> port_;
  const std::shared_ptr<const Target> target_;
};

}  // namespace qvn::app
