// Which temporaries may appear inside a co_await expression with the compiler in use. g++ 12
// destroys some temporaries of an awaited full-expression twice; these tests pin down which
// ones, so the rule in docs/architecture.md stays a measured one. Under AddressSanitizer (the dev
// preset) a wrong answer for a "safe" form fails as a double free or a use after free.

#include "support/io_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Suspends for real, so the callers' frames hold their arguments across a suspension.
asio::awaitable<std::size_t> after(std::chrono::milliseconds d, std::size_t n) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // Cancelled by the losing side of a race: the arguments are still read below.
  }
  co_return n;
}
asio::awaitable<std::size_t> by_ref(const std::string& s) { co_return co_await after(20ms, s.size()); }
asio::awaitable<std::size_t> by_value(std::string s) { co_return co_await after(20ms, s.size()); }
asio::awaitable<std::size_t> by_vector(std::vector<std::string> v) { co_return co_await after(20ms, v.size()); }
asio::awaitable<std::size_t> by_function(std::function<std::size_t()> f) { co_return co_await after(20ms, f()); }
asio::awaitable<void> tick() { co_await after(1ms, 0); }

std::string long_text(char c) { return std::string(100, c); }

// Plain temporaries (a constructor call, a function's result) live until the awaited expression
// ends, also when the coroutine is cancelled by a race it loses. An await in a conditional whose
// value is a plain number is safe too.
TEST(CoroutineArgs, PlainTemporariesOutliveTheAwaitEvenWhenCancelled) {
  test::IoRunner io(1);
  const std::string other(50, 'o');
  auto body = [&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> got;
    got.push_back(co_await by_ref(std::string(100, 'a')));
    got.push_back(co_await by_value(long_text('b')));
    got.push_back(co_await by_value(std::to_string(1234567) + other));
    got.push_back(co_await by_vector(std::vector<std::string>(2, long_text('c'))));
    got.push_back(co_await by_function([&other] { return other.size(); }));
    const auto raced = co_await (by_value(long_text('d')) || tick());
    got.push_back(raced.index());
    const auto raced_ref = co_await (by_ref(std::string(100, 'e')) || tick());
    got.push_back(raced_ref.index());
    got.push_back(!other.empty() ? co_await by_value(long_text('f')) : 0);
    co_return got;
  };
  EXPECT_EQ(io.run(body()), (std::vector<std::size_t>{100, 100, 57, 2, 50, 1, 1, 100}));
}

#if defined(__SANITIZE_ADDRESS__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// The forms g++ 12 gets wrong: a temporary made by the conditional operator, a lambda that
// captures an object by value, and a braced aggregate are destroyed twice. Code names such a value
// first, then awaits. An await inside a conditional whose value is an object (a string here) is
// destroyed twice as well: code awaits in an `if` instead. These tests fail once a compiler gets
// the forms right; then the rule goes.
struct Pair {
  std::string first;
  std::string second;
};

asio::awaitable<std::string> text_after(std::chrono::milliseconds d, std::size_t n) {
  co_return std::string(co_await after(d, n), 't');
}

void await_in_own_context(std::function<asio::awaitable<std::size_t>()> make) {
  asio::io_context ctx;
  asio::co_spawn(ctx, make(), asio::detached);
  ctx.run();
}

TEST(CoroutineArgsDeathTest, TheCompilerDestroysTheseTemporariesTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string other(50, 'o');
  const bool yes = !other.empty();
  EXPECT_DEATH(await_in_own_context([&]() -> asio::awaitable<std::size_t> {
                 co_return co_await by_ref(yes ? long_text('a') : other);
               }),
               "double-free");
  EXPECT_DEATH(await_in_own_context([&]() -> asio::awaitable<std::size_t> {
                 co_return co_await by_function([other] { return other.size(); });
               }),
               "double-free");
  EXPECT_DEATH(await_in_own_context([&]() -> asio::awaitable<std::size_t> {
                 co_return co_await after(1ms, Pair{long_text('a'), long_text('b')}.first.size());
               }),
               "double-free");
  EXPECT_DEATH(await_in_own_context([&]() -> asio::awaitable<std::size_t> {
                 const std::string text = yes ? co_await text_after(1ms, 100) : other;
                 co_return text.size();
               }),
               "double-free");
}
#endif

}  // namespace
}  // namespace qvn
