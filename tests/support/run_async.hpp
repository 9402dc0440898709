#pragma once
// Runs one coroutine to its end and returns its value (or rethrows), on the calling thread:
// - run_async(task) on a fresh io_context, run until no work is left;
// - run_async(io, task) on the given context, only until the coroutine ends. Other work on it (a
//   session's pending read) is left as it is, and since nothing runs between calls the test may
//   touch objects that live on the context (unlike IoRunner's threads).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qvn::test {

template <typename T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  // The value is kept by the wrapper, so T need not be default-constructible.
  auto keep = [&](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> { value.emplace(co_await std::move(t)); };
  boost::asio::co_spawn(io, keep(std::move(task)), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done)
    if (io.run_one() == 0) throw std::logic_error("coroutine stalled with no work left");
  if (error) std::rethrow_exception(error);
}

template <typename T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> value;
  auto keep = [&](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> { value.emplace(co_await std::move(t)); };
  run_async(io, keep(std::move(task)));
  return std::move(*value);
}

}  // namespace qvn::test
