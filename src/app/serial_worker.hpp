#pragma once
// Blocking work run one job at a time, in posting order, on a thread of its own.
//
// Stopping (the destructor) never waits longer than its bound: jobs still queued are dropped (each
// learns so once, on the destroying thread), and a job still running after the bound is left to
// finish on its own thread, which keeps the worker's queue alive by itself. So a service that
// never answers cannot hold up the application's quit. A job that may outlive its worker must
// therefore hold (by value or shared ownership) everything it touches after it has started.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qvn::app {

class SerialWorker {
 public:
  // Runs with false on the worker thread, or with true (dropped) when the worker stopped first.
  using Job = std::function<void(bool dropped)>;

  SerialWorker(std::string thread_name, std::chrono::milliseconds stop_bound);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // From any thread.
  void post(Job job);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::chrono::milliseconds stop_bound_;
};

}  // namespace qvn::app
