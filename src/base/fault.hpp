#pragma once
// Internal faults: an exception that escapes a spawned coroutine or a thread entry.
//
// Failures the system expects travel as values; an exception reaching the top of a task is a bug.
// Every coroutine and thread the process starts goes through `fault::spawn` or
// `fault::spawn_thread`, which hand such an exception to one process-wide handler. The default
// handler writes one line to standard error and aborts; the host installs its own. A coroutine
// that ends because it was cancelled (operation_aborted) is not a fault.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

namespace qvn::fault {

struct Fault {
  std::string what;             // the exception's message
  std::source_location where;  // where the failing task was started
};

using Handler = std::function<void(const Fault&)>;

// Replaces the process-wide handler; an empty handler restores the default.
void set_handler(Handler handler);

// Passes the fault to the handler. When the handler returns, so does this.
void report(const Fault& fault) noexcept;

// The default handler: "qvn: 내부 오류 (FILE:LINE): WHAT" on standard error, then abort.
[[noreturn]] void abort_with_line(const Fault& fault) noexcept;

// The message of an exception, or "unknown exception".
std::string describe(std::exception_ptr error) noexcept;

// True for the error a cancelled asynchronous wait ends with.
bool is_cancellation(std::exception_ptr error) noexcept;

namespace detail {
template <class T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> task) {
  co_await std::move(task);
}
}  // namespace detail

// Starts a coroutine that nobody awaits (its value is dropped); an exception escaping it is
// reported.
template <class Executor, class T>
void spawn(const Executor& ex, boost::asio::awaitable<T> task,
           std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(ex, detail::discard_result(std::move(task)), [where](std::exception_ptr error) {
    if (error && !is_cancellation(error)) report(Fault{describe(error), where});
  });
}

// Starts a thread whose entry reports an escaping exception.
template <class F>
std::thread spawn_thread(F entry, std::source_location where = std::source_location::current()) {
  return std::thread([entry = std::move(entry), where]() mutable {
    try {
      entry();
    } catch (...) {
      report(Fault{describe(std::current_exception()), where});
    }
  });
}

}  // namespace qvn::fault
