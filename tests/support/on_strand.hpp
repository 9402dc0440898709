#pragma once
// Runs a coroutine on a strand of its own, as the core's tasks run on a multi-threaded runtime
// (a connection's task, a request's task), so what it waits for completes in order with it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace qvn::test {

template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto spawned = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
  } else {
    co_return co_await std::move(spawned);
  }
}

}  // namespace qvn::test
