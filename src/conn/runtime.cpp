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
  for (auto& t : workers_) t.join();
  // Nothing runs the coroutines any more: those that wait for stuck blocking work are let go
  // (their resumption joins the pending work), then all pending work goes, and with it every
  // socket and timer the host still held.
  pool_.abandon_waiters();
  io_->destroy_pending();
}

void HostRuntime::start_workers() {
  for (int i = 0; i < kWorkerThreads; ++i) workers_.push_back(fault::spawn_thread([this] { io_->run(); }));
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
