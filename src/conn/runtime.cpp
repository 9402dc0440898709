#include "conn/runtime.hpp"

#include <exception>

#include "base/fault.hpp"

namespace qvn {

HostRuntime::HostRuntime()
    : io_(std::make_shared<IoContext>(kWorkerThreads)),
      pool_(BlockingPool::Options{kMaxBlockingThreads, std::chrono::milliseconds(10000)}),
      work_(io_->get_executor()) {
  pool_.anchor(io_);
}

HostRuntime::~HostRuntime() { shutdown_for(std::chrono::milliseconds::max()); }

void HostRuntime::shutdown_for(std::chrono::milliseconds grace) {
  if (ended_) return;
  ended_ = true;
  pool_.shutdown_for(grace);
  work_.reset();
  io_->stop();
  // Once a worker's run has returned it touches nothing of the runtime any more; its thread is
  // let go rather than joined, because a thread that handed reads to the kernel's workers cannot
  // end while one of those is held (by a permission hook that never answers): the kernel waits
  // for them as the thread exits.
  {
    std::unique_lock lock(running_mutex_);
    running_done_.wait(lock, [&] { return running_ == 0; });
  }
  for (auto& t : workers_) t.detach();
  // Nothing runs the coroutines any more: those that wait for stuck blocking work are let go
  // (their resumption joins the pending work), then all pending work goes, and with it every
  // socket and timer the host still held.
  pool_.abandon_waiters();
  io_->destroy_pending();
}

void HostRuntime::start_workers() {
  for (int i = 0; i < kWorkerThreads; ++i) {
    {
      const std::lock_guard lock(running_mutex_);
      ++running_;
    }
    try {
      workers_.push_back(fault::spawn_thread([this] {
        io_->run();
        const std::lock_guard lock(running_mutex_);
        --running_;
        running_done_.notify_all();
      }));
    } catch (...) {
      const std::lock_guard lock(running_mutex_);
      --running_;
      throw;
    }
  }
}

Expected<std::unique_ptr<HostRuntime>> runtime_host_runtime_impl() {
  std::unique_ptr<HostRuntime> rt(new HostRuntime());
  try {
    rt->start_workers();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return rt;
}

namespace runtime {

Expected<std::unique_ptr<HostRuntime>> host_runtime() { return runtime_host_runtime_impl(); }

}  // namespace runtime
}  // namespace qvn
