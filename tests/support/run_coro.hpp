#pragma once
// Runs one coroutine on a fresh io_context until the context has no work left and gives its value
// (or rethrows). Works for result types without a default constructor, such as Expected.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qvn::test {

template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          value.emplace(co_await std::move(task));
        } catch (...) {
          error = std::current_exception();
        }
      },
      boost::asio::detached);
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(value).value();
}

}  // namespace qvn::test
