/*
 * Checks that an exception escaping a coroutine or thread started through fault reaches the
 * installed handler, and that cancellation does not. The handler is global, so Recorder installs
 * its own for one test and hands the fault from the failing thread to the test through a promise.
 */
#include "base/fault.hpp"

#include "support/io_runner.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace qvn {
namespace {

namespace asio = boost::asio;

// Installs a handler that records faults, and restores the default afterwards.
class Recorder {
 public:
  Recorder() {
    fault::set_handler([this](const fault::Fault& f) { promise_.set_value(f); });
  }
  ~Recorder() { fault::set_handler({}); }
  // Blocks until a fault arrives. A promise gives out its future once, so call this once per
  // Recorder.
  fault::Fault next() { return promise_.get_future().get(); }

 private:
  std::promise<fault::Fault> promise_;
};

TEST(Fault, EscapingExceptionOfACoroutineReachesTheHandler) {
  test::IoRunner io;
  Recorder recorder;
  // Must stay directly above the spawn, whose line the fault is expected to report.
  const int line = __LINE__ + 1;
  fault::spawn(io.executor(), []() -> asio::awaitable<void> { throw std::runtime_error("bad state"); co_return; }());
  const auto f = recorder.next();
  EXPECT_EQ(f.what, "bad state");
  EXPECT_EQ(f.where.line(), static_cast<unsigned>(line));
}

TEST(Fault, EscapingExceptionOfAThreadReachesTheHandler) {
  Recorder recorder;
  fault::spawn_thread([] { throw std::logic_error("thread broke"); }).join();
  EXPECT_EQ(recorder.next().what, "thread broke");
}

TEST(Fault, CancelledCoroutineIsNotAFault) {
  test::IoRunner io;
  Recorder recorder;
  fault::spawn(io.executor(), []() -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }());
  // Absence cannot be waited for, so a real fault follows; a reported cancellation would compete
  // for the promise's single value.
  fault::spawn(io.executor(), []() -> asio::awaitable<int> { throw std::runtime_error("second"); co_return 0; }());
  EXPECT_EQ(recorder.next().what, "second");
}

TEST(FaultDeathTest, DefaultHandlerWritesOneLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fault::spawn_thread([] { throw std::runtime_error("kaput"); }).join(),
               "qvn: 내부 오류 \\(.*fault_test\\.cpp:[0-9]+\\): kaput");
}

}  // namespace
}  // namespace qvn
