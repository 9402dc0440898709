#pragma once
// Runs one coroutine to its end on a fresh io_context and returns its value (or rethrows).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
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

}  // namespace qvn::test
