#pragma once
// The runtime of the task-history calls: one io_context per task-history object, started by no
// thread of its own. The threads that call drive it: one at a time runs its handlers while the
// others wait for it or for their own result, so overlapping calls on one object each end within
// their own time limit and no call starts a thread.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/expected.hpp"
#include "base/fault.hpp"
#include "ffi/panic.hpp"
#include "ffi/records.hpp"

namespace qvn::ffi {

class ApiRuntime {
 public:
  // Builds the io_context; throws std::system_error when the platform refuses it.
  ApiRuntime();
  // Hands the io_context to a background thread to be torn down, so that releasing never waits
  // for what is left on it.
  ~ApiRuntime();
  ApiRuntime(const ApiRuntime&) = delete;
  ApiRuntime& operator=(const ApiRuntime&) = delete;

  // Runs the task to its end, blocking the calling thread. An exception of the task, or of any
  // handler this thread runs meanwhile, is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    auto call = std::make_shared<Call<T>>();
    auto keep = [](std::shared_ptr<Call<T>> c, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
      c->value.emplace(co_await std::move(t));
    };
    fault::spawn_then(*io_, keep(call, std::move(task)), [this, call](std::exception_ptr error) {
      call->error = error;
      finish(call->done);
    });
    drive_until(call->done);
    if (call->error) std::rethrow_exception(call->error);
    return std::move(*call->value);
  }

  // True when the calling thread is running handlers of some io_context: a blocking call made
  // there would stall that runtime.
  static bool inside_a_runtime() noexcept;

 private:
  template <class T>
  struct Call {
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };

  void finish(std::atomic<bool>& done);
  void drive_until(const std::atomic<bool>& done);

  std::unique_ptr<boost::asio::io_context> io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool driving_ = false;
};

// Runs one task-history call with the calling thread marked as inside such a call, so that a fault
// reported meanwhile stops no host. A fault escaping the call writes its line and fails this call
// alone with Internal.
template <class R, class F>
Expected<R, ApiCallError> guarded_call(F&& body, std::source_location where = std::source_location::current()) {
  const panic::ApiCallScope marked;
  try {
    return std::forward<F>(body)();
  } catch (...) {
    panic::write_line(where);
    return unexpected(ApiCallError::plain(ApiCallError::Case::Internal));
  }
}

}  // namespace qvn::ffi
