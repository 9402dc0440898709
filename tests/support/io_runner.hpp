#pragma once
// An io_context run by a few threads for one test, with a way to await a coroutine from the test.
// Declare it before any blocking pool whose tasks complete into it: the pool then joins its
// threads first, so a task still running when the test ends never completes into a freed context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::test {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : guard_(ctx_.get_executor()), running_(threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        ctx_.run();
        const std::lock_guard lock(mutex_);
        --running_;
        ran_.notify_all();
      });
    }
  }
  // Let go once their runs have returned, not joined: a thread that handed reads to the kernel's
  // workers cannot end while one of them is held (the kernel waits for them as it exits).
  ~IoRunner() {
    guard_.reset();
    ctx_.stop();
    std::unique_lock lock(mutex_);
    ran_.wait(lock, [&] { return running_ == 0; });
    for (auto& t : threads_) t.detach();
  }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::io_context::executor_type executor() { return ctx_.get_executor(); }

  // Starts the coroutine on the context; the future gets its value or its exception.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(ctx_, settle(std::move(task), std::move(promise)), boost::asio::detached);
    return future;
  }

  // Runs the coroutine on the context and blocks the test until it ends; rethrows its exception.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> settle(boost::asio::awaitable<T> task, std::promise<T> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::condition_variable ran_;
  int running_;  // threads whose run has not returned
  std::vector<std::thread> threads_;
};

}  // namespace qvn::test
