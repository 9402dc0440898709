#pragma once
// The library's fault hook: an internal fault anywhere in the process writes
// "qvn-ffi: 내부 오류 (FILE:LINE)" to standard error and stops every running host in order,
// except while a task-history call runs on the faulting thread (that call turns the fault into
// its own error) and except on the thread that holds the host registry's lock (there the abort
// waits until the lock is released, so a fault never deadlocks on it).

#include <atomic>
#include <functional>

#include "base/fault.hpp"

namespace qvn::ffi::panic {

// Installs the hook as the process's fault handler; only the first call in a process counts.
// `abort_all` stops every registered host; it is called without the registry lock held.
void install(std::function<void()> abort_all);

// Writes the fault line for a fault at that place.
void write_line(const std::source_location& where) noexcept;

// Per-thread mark, set while a task-history call runs on this thread.
bool in_api_call() noexcept;
class ApiCallScope {
 public:
  ApiCallScope() noexcept;
  ~ApiCallScope();
  ApiCallScope(const ApiCallScope&) = delete;
  ApiCallScope& operator=(const ApiCallScope&) = delete;

 private:
  bool was_;
};

// Per-thread mark of the registry lock's holder; set right after taking it, cleared right before
// releasing it.
bool& holding() noexcept;
// Set by the hook when a fault hits the holder of the registry lock; whoever releases the lock
// takes it (exchange with false) and runs the abort.
std::atomic<bool>& pending_abort() noexcept;

}  // namespace qvn::ffi::panic
