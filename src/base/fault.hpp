#pragma once
// Internal faults: an exception that escapes a spawned coroutine or a thread entry.
//
// Failures the system expects travel as values; an exception reaching the top of a task is a bug.
// Every coroutine and thread the process starts goes through this file, which hands such an
// exception to one process-wide handler. The default handler writes one line to standard error
// and aborts; the host installs its own. A coroutine that ends because it was cancelled
// (operation_aborted) is not a fault.
//
// Which start to use:
//   spawn          a coroutine nobody awaits (optionally cancelled through a slot);
//   spawn_then     a coroutine whose outcome a callback takes (its exception included);
//   run_on         a coroutine awaited by its parent, run on another executor (a strand);
//   spawn_thread   a thread; a refused start throws std::system_error to the caller;
//   try_spawn_thread  a thread whose refused start is a value the caller looks at. Where the
//                  caller cannot take an exception (a destructor, a noexcept function), this is
//                  the one to use.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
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

// Calls a completion handler; what escapes it is a fault, not an exception out of the
// io_context's run on some unrelated thread.
template <class Done>
auto guarded_completion(Done done, std::source_location where) {
  return [done = std::move(done), where](std::exception_ptr error, auto&&... value) mutable {
    try {
      done(std::move(error), std::forward<decltype(value)>(value)...);
    } catch (...) {
      report(Fault{describe(std::current_exception()), where});
    }
  };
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

// The same, cancelled when `slot`'s signal is emitted.
template <class Executor, class T>
void spawn(const Executor& ex, boost::asio::awaitable<T> task, boost::asio::cancellation_slot slot,
           std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(ex, detail::discard_result(std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, [where](std::exception_ptr error) {
                          if (error && !is_cancellation(error)) report(Fault{describe(error), where});
                        }));
}

// Starts a coroutine whose outcome `done` takes as co_spawn gives it: `done(exception_ptr, T)`,
// or `done(exception_ptr)` for a task without a value. The task's exception goes to `done`;
// an exception escaping `done` is reported.
// `ex` is an executor or an io_context.
template <class Executor, class T, class Done>
void spawn_then(Executor&& ex, boost::asio::awaitable<T> task, Done done,
                std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(std::forward<Executor>(ex), std::move(task), detail::guarded_completion(std::move(done), where));
}

// The same, cancelled when `slot`'s signal is emitted.
template <class Executor, class T, class Done>
void spawn_then(Executor&& ex, boost::asio::awaitable<T> task, boost::asio::cancellation_slot slot, Done done,
                std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(std::forward<Executor>(ex), std::move(task),
                        boost::asio::bind_cancellation_slot(slot, detail::guarded_completion(std::move(done), where)));
}

// Runs a coroutine on `ex` for a parent that awaits it, directly (`use_awaitable`, the default)
// or through a parallel group (`deferred`): its value and its exception go to the parent, so
// nothing escapes unowned.
template <class Executor, class T, class Token = boost::asio::use_awaitable_t<>>
auto run_on(const Executor& ex, boost::asio::awaitable<T> task, Token token = {}) {
  static_assert(std::is_same_v<Token, boost::asio::use_awaitable_t<>> ||
                    std::is_same_v<Token, boost::asio::deferred_t>,
                "a task started for nobody to await goes through spawn or spawn_then");
  return boost::asio::co_spawn(ex, std::move(task), token);
}

// Starts a thread whose entry reports an escaping exception. Throws std::system_error when the
// system refuses a thread.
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

// Starts a thread running `entry`, or throws std::system_error when the system refuses one.
// Modules that start threads take one of these so that a test can refuse the start; empty means
// `spawn_thread`.
using ThreadStarter = std::function<std::thread(std::function<void()> entry)>;

// Starts a thread like `spawn_thread`; nothing when the system refuses one (a process or memory
// limit), for the caller to handle. Never throws.
template <class F>
std::optional<std::thread> try_spawn_thread(F entry,
                                            std::source_location where = std::source_location::current()) noexcept {
  try {
    return spawn_thread(std::move(entry), where);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

// The same through `start` (empty: `spawn_thread`).
inline std::optional<std::thread> try_spawn_thread(const ThreadStarter& start, std::function<void()> entry,
                                                   std::source_location where = std::source_location::current()) noexcept {
  if (!start) return try_spawn_thread(std::move(entry), where);
  try {
    return start(std::move(entry));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

}  // namespace qvn::fault
