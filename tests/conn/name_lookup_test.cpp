#include "conn/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/timeout.hpp"
#include "support/name_service.hpp"
#include "support/run_async.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> texts(const name_lookup::Addresses& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(NameLookup, SystemResolverFindsLocalhostFromTheHostsFile) {
  const auto found = name_lookup::system_resolve("localhost");
  ASSERT_TRUE(found) << found.error().message();
  const auto all = texts(*found);
  EXPECT_TRUE(std::find(all.begin(), all.end(), "127.0.0.1") != all.end() ||
              std::find(all.begin(), all.end(), "::1") != all.end());
}

TEST(NameLookup, AnswersInOrderAndUnknownNamesAreNotFound) {
  test::NameService names;
  names.answer("svc.test", {"::1", "127.0.0.1"});
  const auto found = test::run_async(name_lookup::lookup("svc.test"));
  ASSERT_TRUE(found);
  EXPECT_EQ(texts(*found), (std::vector<std::string>{"::1", "127.0.0.1"}));
  const auto missing = test::run_async(name_lookup::lookup("other.test"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), asio::error::host_not_found);
}

TEST(NameLookup, AStalledLookupIsGivenUpAtTheLimitAndEndsOnItsOwnLater) {
  test::NameService names;
  names.stall("stalled.test");
  const auto started = Clock::now();
  const auto r = test::run_async(timeout::race(200, name_lookup::lookup("stalled.test")));
  const auto took = Clock::now() - started;
  // Given up: nothing, or the aborted wait's own error.
  if (r) {
    EXPECT_EQ(r->error(), asio::error::operation_aborted);
  }
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 300ms);
  EXPECT_EQ(names.finished(), 0);
  names.release();
  EXPECT_TRUE(names.wait_finished(1));  // its answer goes nowhere
}

TEST(NameLookup, TheRuntimeMayEndWhileALookupIsStalled) {
  test::NameService names;
  names.stall("stalled.test");
  bool ended = false;
  {
    asio::io_context io;
    const auto wait = [&]() -> asio::awaitable<void> {
      co_await name_lookup::lookup("stalled.test");
      ended = true;
    };
    asio::co_spawn(io, wait(), asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(names.started(), 1);
  }  // the waiting coroutine goes with its io_context; the lookup thread does not care
  EXPECT_FALSE(ended);
  names.release();
  EXPECT_TRUE(names.wait_finished(1));
}

}  // namespace
}  // namespace qvn
