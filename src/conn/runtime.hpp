#pragma once
// The host's asynchronous runtime: one io_context run by one worker thread, with timers and
// sockets, plus the elastic pool (at most 64 threads) for blocking file-system work.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.hpp"
#include "base/expected.hpp"

namespace qvn {

class HostRuntime {
 public:
  // One thread: the road of a request stays on it, instead of being handed back and forth
  // between two threads that wake each other (blocking work runs on the pool anyway).
  static constexpr int kWorkerThreads = 1;
  static constexpr std::size_t kMaxBlockingThreads = 64;

  // shutdown_for with no bound on the wait for blocking work.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Ends the runtime: blocking work gets up to `grace` to finish while the workers still run;
  // then the workers stop and every pending operation is destroyed, which closes the sockets and
  // timers that the unfinished tasks hold. Blocking work still running after the grace is cut
  // off from the coroutines that await it and keeps only what it completes into (its result's
  // slot and the io_context object, which nothing runs any more). Later calls do nothing.
  void shutdown_for(std::chrono::milliseconds grace);

  boost::asio::io_context& context() { return *io_; }
  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t worker_count() const { return workers_.size(); }

 private:
  friend Expected<std::unique_ptr<HostRuntime>> runtime_host_runtime_impl();
  HostRuntime();
  void start_workers();

  // An io_context that can destroy its pending operations while the object itself stays.
  class IoContext : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
  };

  // Shared with the blocking pool, which keeps it while a task left running by a bounded
  // shutdown may still complete into it.
  std::shared_ptr<IoContext> io_;
  // Declared after the io_context so that it goes first: its threads are joined while the
  // io_context they complete into still exists.
  BlockingPool pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  std::mutex running_mutex_;
  std::condition_variable running_done_;
  int running_ = 0;  // workers whose run has not returned
  bool ended_ = false;
};

namespace runtime {

// A started runtime, or the platform's error text when its threads cannot be made.
Expected<std::unique_ptr<HostRuntime>> host_runtime();

}  // namespace runtime
}  // namespace qvn
