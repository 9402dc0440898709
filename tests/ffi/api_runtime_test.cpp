#include "ffi/api_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "ffi/registry.hpp"
#include "ffi/run.hpp"
#include "host/serve.hpp"

namespace qvn::ffi {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ApiRuntime, RunsTasksOnTheCallingThreadAndRethrowsTheirFaults) {
  ApiRuntime runtime;
  const auto caller = std::this_thread::get_id();
  const int value = runtime.block_on([]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
  }());
  EXPECT_EQ(value, 7);
  const auto where = runtime.block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(where, caller);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }()),
               std::runtime_error);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 8; }()), 8) << "usable after a fault";
}

TEST(ApiRuntime, AFaultInACallFailsThatCallAloneAndStopsNoHost) {
  // The library's own hook, installed as every call installs it (once per process, so later tests
  // see the same one), with a stand-in host registered for the hook to stop.
  run::install_panic_hook();
  auto [tx, rx] = serve::channel();
  const auto aborted = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = registry::next_id();
  registry::add(registry::Entry{tx, aborted, id});
  EXPECT_FALSE(panic::in_api_call());
  testing::internal::CaptureStderr();
  const auto r = guarded_call<int>([]() -> Expected<int, ApiCallError> {
    EXPECT_TRUE(panic::in_api_call());
    // A fault reported from inside the call, as a spawned task of the call would, stops no host.
    fault::report(fault::Fault{"inner", std::source_location::current()});
    throw std::runtime_error("boom");
  });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiCallError::plain(ApiCallError::Case::Internal));
  EXPECT_FALSE(aborted->load());
  EXPECT_FALSE(rx.try_receive()) << "no Abort was queued";
  registry::unregister(id);
  EXPECT_NE(err.find("qvn-ffi: 내부 오류 ("), std::string::npos) << err;
  EXPECT_FALSE(panic::in_api_call());

  // A mark set outside survives the call.
  {
    const panic::ApiCallScope outer;
    EXPECT_EQ(guarded_call<int>([]() -> Expected<int, ApiCallError> { return 1; }), (Expected<int, ApiCallError>(1)));
    EXPECT_TRUE(panic::in_api_call());
  }
  EXPECT_FALSE(panic::in_api_call());
}

}  // namespace
}  // namespace qvn::ffi
