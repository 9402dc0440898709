#include "ffi/api_runtime.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/detail/thread_context.hpp>

#include "base/fault.hpp"

namespace qvn::ffi {

ApiRuntime::ApiRuntime() : io_(std::make_unique<boost::asio::io_context>()) {}

ApiRuntime::~ApiRuntime() {
  if (auto thread = fault::try_spawn_thread([io = std::move(io_)]() mutable { io.reset(); })) thread->detach();
  // No thread to be had: the io_context goes down here, moved-from or not.
}

bool ApiRuntime::inside_a_runtime() noexcept {
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

void ApiRuntime::finish(std::atomic<bool>& done) {
  {
    const std::lock_guard lock(mutex_);
    done.store(true);
  }
  changed_.notify_all();
}

void ApiRuntime::drive_until(const std::atomic<bool>& done) {
  std::unique_lock lock(mutex_);
  while (!done.load()) {
    if (driving_) {
      changed_.wait(lock);
      continue;
    }
    driving_ = true;
    lock.unlock();
    // Whatever way the driving ends, the role goes back and the waiters look again.
    struct Release {
      ApiRuntime& rt;
      std::unique_lock<std::mutex>& lock;
      ~Release() {
        lock.lock();
        rt.driving_ = false;
        rt.changed_.notify_all();
      }
    } release{*this, lock};
    io_->restart();
    while (!done.load())
      if (io_->run_one() == 0) throw std::logic_error("task-history call stalled with no work left");
  }
}

}  // namespace qvn::ffi
