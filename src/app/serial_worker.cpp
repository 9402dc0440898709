/*
 * Runs posted jobs one by one on a detached thread that shares ownership of the queue with the
 * worker object. One mutex guards the job list and both flags: posting wakes the thread, and the
 * destructor sets the stop flag, waits a bounded time for the loop to end, then hands back what is
 * left.
 */
#include "app/serial_worker.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fault.hpp"

namespace qvn::app {

struct SerialWorker::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<Job> jobs;
  bool stopping = false;
  bool finished = false;

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        // Stopping wins over queued jobs: they stay in the list for the destructor to drop.
        if (stopping) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs without the lock, so a job can itself post to this worker without deadlock.
      job(false);
    }
    const std::lock_guard lock(mutex);
    finished = true;
    ended.notify_all();
  }
};

SerialWorker::SerialWorker(std::string thread_name, std::chrono::milliseconds stop_bound)
    : queue_(std::make_shared<Queue>()), stop_bound_(stop_bound) {
  // The thread holds the queue itself: it may outlive this object (see the destructor).
  fault::spawn_thread([queue = queue_, name = std::move(thread_name)] {
    // Linux allows 15 characters plus the terminator and rejects longer names.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    queue->loop();
  }).detach();
}

SerialWorker::~SerialWorker() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(queue_->mutex);
    queue_->stopping = true;
    queue_->wake.notify_all();
    // A job still running after the bound is abandoned, never joined.
    queue_->ended.wait_for(lock, stop_bound_, [this] { return queue_->finished; });
    dropped.swap(queue_->jobs);
  }
  // Called after the lock is released, since a dropped job may post again; that post sees the stop
  // flag and is dropped at once.
  for (auto& job : dropped) job(true);
}

void SerialWorker::post(Job job) {
  {
    const std::lock_guard lock(queue_->mutex);
    if (!queue_->stopping) {
      queue_->jobs.push_back(std::move(job));
      queue_->wake.notify_one();
      return;
    }
  }
  job(true);
}

}  // namespace qvn::app
