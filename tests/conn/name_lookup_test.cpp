#include "conn/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/timeout.hpp"
#include "support/lateness.hpp"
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
  EXPECT_LT(took, 200ms + test::kLoadLateness);  // the stalled lookup is not waited for
  EXPECT_EQ(names.finished(), 0);
  names.release();
  EXPECT_TRUE(names.wait_finished(1));  // its answer goes nowhere
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::size_t lookup_threads_running() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "qvn-lookup") ++n;
  }
  return n;
}

asio::awaitable<void> give_up_after(std::string name, std::uint64_t ms, int& given_up) {
  const auto r = co_await timeout::race(ms, name_lookup::lookup(std::move(name)));
  if (!r || !*r) ++given_up;
}

// Lookups the resolver holds up share the few lookup threads: those beyond them wait in turn and
// end at their own limits, none holds a descriptor while it waits, and a host that keeps
// reconnecting against the stalled resolver never adds threads beyond the cap or leaves work
// queued.
TEST(NameLookup, StalledLookupsStayWithinTheLookupThreads) {
  test::NameService names;
  constexpr int kLookups = 1000;
  for (int i = 0; i < kLookups; ++i) names.stall("s" + std::to_string(i) + ".test");
  asio::io_context io;
  int given_up = 0;
  asio::co_spawn(io, give_up_after("warm.test", 1, given_up), asio::detached);
  io.run();
  io.restart();
  const std::size_t descriptors = entries_of("/proc/self/fd");
  const int warm = names.started();
  given_up = 0;
  for (int i = 0; i < kLookups; ++i)
    asio::co_spawn(io, give_up_after("s" + std::to_string(i) + ".test", 3000, given_up), asio::detached);
  const auto deadline = Clock::now() + 2s;
  const int cap = warm + static_cast<int>(name_lookup::kLookupThreads);
  const auto queued = static_cast<std::size_t>(kLookups) - name_lookup::kLookupThreads;
  while ((names.started() < cap || name_lookup::load().queued < queued) && Clock::now() < deadline)
    io.run_for(10ms);
  io.run_for(20ms);
  EXPECT_LE(lookup_threads_running(), name_lookup::kLookupThreads);
  EXPECT_LE(name_lookup::load().threads, name_lookup::kLookupThreads);
  EXPECT_EQ(name_lookup::load().queued, queued);
  EXPECT_EQ(names.started(), cap);
  EXPECT_LE(entries_of("/proc/self/fd"), descriptors + 1);  // at most the context's timer
  io.run();
  EXPECT_EQ(given_up, kLookups);
  EXPECT_EQ(name_lookup::load().queued, 0u);
  // As callers gave up, names queued behind their lookups went on, within the cap of threads.
  const int started = names.started();
  EXPECT_LE(started, warm + static_cast<int>(name_lookup::kMaxLookupThreads));
  EXPECT_LE(lookup_threads_running(), name_lookup::kMaxLookupThreads);

  for (int attempt = 0; attempt < 50; ++attempt) {
    io.restart();
    asio::co_spawn(io, give_up_after("s0.test", 5, given_up), asio::detached);
    io.run();
  }
  EXPECT_EQ(given_up, kLookups + 50);
  EXPECT_LE(lookup_threads_running(), name_lookup::kMaxLookupThreads);
  EXPECT_EQ(name_lookup::load().queued, 0u);
  EXPECT_EQ(names.started(), started);  // each attempt joined the stalled lookup of its name
  EXPECT_LE(entries_of("/proc/self/fd"), descriptors + 1);

  // Released, the threads serve again.
  names.release();
  EXPECT_TRUE(names.wait_finished(started));
  names.answer("svc.test", {"127.0.0.1"});
  const auto found = test::run_async(name_lookup::lookup("svc.test"));
  ASSERT_TRUE(found);
  EXPECT_EQ(texts(*found), std::vector<std::string>{"127.0.0.1"});
}

asio::awaitable<void> wait_for_name(std::string name, std::chrono::milliseconds limit,
                                    std::optional<name_lookup::Outcome>& out) {
  auto r = co_await timeout::race(static_cast<std::uint64_t>(limit.count()), name_lookup::lookup(std::move(name)));
  if (r) out = std::move(*r);
}

// Four stalled names whose callers still wait take every serving thread; literal addresses and
// localhost are still answered at once, without a lookup of their own.
TEST(NameLookup, LiteralsAndLocalhostAreAnsweredWhileStalledNamesHoldEveryThread) {
  test::NameService names;
  asio::io_context io;
  int given_up = 0;
  for (int i = 0; i < 4; ++i) {
    names.stall("held" + std::to_string(i) + ".test");
    asio::co_spawn(io, give_up_after("held" + std::to_string(i) + ".test", 30000, given_up), asio::detached);
  }
  const auto deadline = Clock::now() + 5s;
  while (names.started() < 4 && Clock::now() < deadline) io.run_for(5ms);
  ASSERT_EQ(names.started(), 4);
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost.", {"127.0.0.1", "::1"}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"fe80::1", {"fe80::1"}},
  };
  for (const auto& c : cases) {
    std::optional<name_lookup::Outcome> found;
    // Far below the stalled callers' limit: a lookup queued behind them would not end in time.
    test::run_async(io, wait_for_name(c.name, test::kLoadLateness, found));
    ASSERT_TRUE(found && *found) << c.name;
    EXPECT_EQ(texts(**found), c.addresses) << c.name;
  }
  EXPECT_EQ(names.started(), 4);  // no lookup for any of them
  EXPECT_FALSE(name_lookup::known_answer("localhost.test"));
  EXPECT_FALSE(name_lookup::known_answer("127.0.0.1.test"));
  names.release();
  io.run();  // the stalled callers get their answers
  EXPECT_EQ(given_up, 4);
}

// A name queued behind stalled lookups starts as soon as their callers give up, although those
// lookups still hold their threads; lookups nobody waits for hold at most kMaxLookupThreads.
TEST(NameLookup, StalledNamesHoldOtherNamesOnlyUntilTheirCallersGiveUp) {
  test::NameService names;
  names.answer("svc.test", {"127.0.0.1"});
  asio::io_context io;
  int given_up = 0;
  for (int i = 0; i < 4; ++i) {
    names.stall("held" + std::to_string(i) + ".test");
    asio::co_spawn(io, give_up_after("held" + std::to_string(i) + ".test", 300, given_up), asio::detached);
  }
  std::optional<name_lookup::Outcome> found;
  const auto queued = [&]() -> asio::awaitable<void> {
    co_await wait_for_name("svc.test", 300ms + test::kLoadLateness, found);
  };
  asio::co_spawn(io, queued(), asio::detached);
  const auto deadline = Clock::now() + 5s;
  while (names.started() < 4 && Clock::now() < deadline) io.run_for(5ms);
  io.run_for(50ms);
  EXPECT_FALSE(found);  // every serving thread is held
  io.run();
  EXPECT_EQ(given_up, 4);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(texts(**found), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(name_lookup::load().abandoned, 4u);

  // Each further stalled name, given up in turn, holds one more thread, up to the cap; names
  // beyond it wait in the queue and end at their callers' limits.
  for (int i = 0; i < 40; ++i) {
    names.stall("more" + std::to_string(i) + ".test");
    io.restart();
    asio::co_spawn(io, give_up_after("more" + std::to_string(i) + ".test", 20, given_up), asio::detached);
    io.run();
  }
  EXPECT_EQ(given_up, 44);
  EXPECT_EQ(name_lookup::load().threads, name_lookup::kMaxLookupThreads);
  EXPECT_LE(lookup_threads_running(), name_lookup::kMaxLookupThreads);
  EXPECT_EQ(name_lookup::load().queued, 0u);
  EXPECT_EQ(names.started(), static_cast<int>(name_lookup::kMaxLookupThreads) + 1);  // svc.test once
  names.release();
  EXPECT_TRUE(names.wait_finished(names.started()));
}

// Waiters of one name share its lookup.
TEST(NameLookup, OneNameIsLookedUpOnceForAllItsWaiters) {
  test::NameService names;
  names.answer("svc.test", {"::1"});
  names.stall("svc.test");
  asio::io_context io;
  int answered = 0;
  const auto wait = [](int& count) -> asio::awaitable<void> {
    const auto found = co_await name_lookup::lookup("svc.test");
    if (found && texts(*found) == std::vector<std::string>{"::1"}) ++count;
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, wait(answered), asio::detached);
  const auto deadline = Clock::now() + 5s;
  while (names.started() < 1 && Clock::now() < deadline) io.run_for(5ms);
  io.run_for(50ms);
  EXPECT_EQ(names.started(), 1);
  names.release();
  io.run();
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(names.started(), 1);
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
