#include "core/fs/timed_fs.hpp"

#include "base/fault.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();

using test::eventually;

// A pipe nobody writes to until the test says so: reading it is a file-system call that hangs.
class HangingPipe {
 public:
  HangingPipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~HangingPipe() {
    release();
    ::close(fds_[0]);
  }
  HangingPipe(const HangingPipe&) = delete;
  HangingPipe& operator=(const HangingPipe&) = delete;

  // Blocks until released; returns what was read.
  Expected<std::string> read() const {
    char c = 0;
    const ssize_t n = ::read(fds_[0], &c, 1);
    if (n != 1) return unexpected(std::string("read failed"));
    return std::string(1, c);
  }
  void release() {
    if (fds_[1] < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fds_[1], "x", 1);
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

TEST(TimedFs, TimeoutMessageRoundsHalfSecondsUp) {
  struct Case {
    std::uint64_t ms;
    const char* seconds;
  };
  const Case cases[] = {{15000, "15"}, {1499, "1"}, {1500, "2"}, {499, "0"}, {500, "1"}, {0, "0"},
                        {kNoLimit, "18446744073709552"}};
  for (const auto& c : cases) {
    EXPECT_EQ(timed_fs::timeout_message("list", c.ms),
              std::string("list 시간 초과 (") + c.seconds + "s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)")
        << c.ms;
  }
  EXPECT_EQ(timed_fs::timeout_message("read", 15000),
            "read 시간 초과 (15s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)");
}

TEST(TimedFs, MillisecondsFromEnvironment) {
  constexpr std::uint64_t kDefault = 777;
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, kDefault},
      {" 2500\n", 2500},
      {"+2500", 2500},
      {"007", 7},
      {"0", 0},
      {"\t\r\f 12 \n", 12},
      {"18446744073709551615", kNoLimit},
      {"-1", kDefault},
      {"2,500", kDefault},
      {"2500ms", kDefault},
      {"1e3", kDefault},
      {"++1", kDefault},
      {"+", kDefault},
      {"-", kDefault},
      {"", kDefault},
      {"   ", kDefault},
      {"1 000", kDefault},
      {"1.5", kDefault},
      {"18446744073709551616", kDefault},
      {"99999999999999999999999", kDefault},
      {"\v5", kDefault},
      {"5\v", kDefault},
      {"\xC2\xA0" "5", kDefault},  // no-break space is not trimmed
      {"\xFF", kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timed_fs::ms_from_env(c.value, kDefault), c.expected) << (c.value ? *c.value : "<absent>");
  }
  EXPECT_EQ(timed_fs::fs_timeout_from_env(std::nullopt), 15000u);
  EXPECT_EQ(timed_fs::fs_timeout_from_env("x"), 15000u);
  EXPECT_EQ(timed_fs::fs_timeout_from_env("250"), 250u);
}

struct GateFixture : ::testing::Test {
  test::IoRunner io;
  BlockingPool pool;

  template <class F>
  auto run(const FsGate& gate, std::string label, F op) {
    return io.run(gate.run(std::move(label), std::move(op)));
  }
};

TEST_F(GateFixture, PassesValueAndOwnErrorAndTurnsFaultsIntoInternalError) {
  const FsGate gate(pool, 4, 2000);
  EXPECT_EQ(run(gate, "read", [] { return Expected<int>(5); }), Expected<int>(5));
  EXPECT_EQ(run(gate, "read", [] { return Expected<int>(unexpected(std::string("ENOENT: no such file"))); }).error(),
            "ENOENT: no such file");
  EXPECT_EQ(run(gate, "read", []() -> Expected<int> { throw std::runtime_error("bug"); }).error(),
            timed_fs::kInternalError);
  EXPECT_EQ(gate.available(), 4u);

  FsGate closed = gate;  // copies share the permits
  closed.close();
  EXPECT_EQ(run(gate, "read", [] { return Expected<int>(5); }).error(), timed_fs::kInternalError);
}

// Under a process limit the pool may get no thread for a step: that one step fails with the
// internal-error text, gives its permit back and never runs later; nothing is reported as a fault.
TEST(TimedFsGate, AStepThatGetsNoThreadFailsWithTheInternalError) {
  std::atomic<int> faults{0};
  fault::set_handler([&](const fault::Fault&) { ++faults; });
  test::IoRunner io;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  BlockingPool pool(BlockingPool::Options{.start_thread = [refuse](std::function<void()> entry) {
    if (*refuse) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    return std::thread(std::move(entry));
  }});
  const FsGate gate(pool, 4, 2000);
  std::atomic<int> ran{0};
  const auto op = [&ran] { return Expected<int>(++ran); };
  EXPECT_EQ(io.run(gate.run("write", op)).error(), timed_fs::kInternalError);
  EXPECT_EQ(gate.available(), 4u);
  *refuse = false;
  EXPECT_EQ(io.run(gate.run("write", op)), Expected<int>(1));  // the refused step did not run meanwhile
  EXPECT_EQ(faults, 0);
  fault::set_handler({});
}

// With no time at all, a step whose work is not done at the first look times out ("0s"); work
// already handed to the pool may still run to its end.
TEST_F(GateFixture, ZeroTimeoutTimesOutSayingZeroSeconds) {
  const FsGate gate(pool, 4, 0);
  for (int i = 0; i < 20; ++i) {
    const auto r = run(gate, "list", [] {
      std::this_thread::sleep_for(20ms);
      return Expected<int>(1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "list 시간 초과 (0s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)");
  }
  EXPECT_TRUE(eventually([&] { return gate.available() == 4; }));
}

TEST_F(GateFixture, LargestTimeoutMeansNoLimit) {
  const FsGate gate(pool, 4, kNoLimit);
  EXPECT_EQ(run(gate, "read", [] {
              std::this_thread::sleep_for(30ms);
              return Expected<int>(3);
            }),
            Expected<int>(3));
}

// Four hung reads fill the general gate: a fifth step waits for a permit, runs out of time and
// says so, while the folder's other gate on the same pool still works. Once the hung reads
// return, their permits come back and the gate serves again.
TEST_F(GateFixture, HungOperationsHoldPermitsUntilTheyReturn) {
  constexpr std::uint64_t kTimeout = 300;
  const FsGate general(pool, 4, kTimeout);
  const FsGate code_nav(pool, 2, kTimeout);
  std::array<HangingPipe, 4> pipes;
  std::vector<std::future<Expected<std::string>>> hung;
  for (auto& p : pipes) {
    hung.push_back(io.spawn(general.run("read", [&p] { return p.read(); })));
  }
  ASSERT_TRUE(eventually([&] { return general.available() == 0; }));

  EXPECT_EQ(run(general, "list", [] { return Expected<int>(1); }).error(),
            "list 시간 초과 (0s) — 폴더 접근이 차단됐을 수 있습니다(디스크 접근 권한 확인)");
  EXPECT_EQ(run(code_nav, "code_nav", [] { return Expected<int>(2); }), Expected<int>(2));
  for (auto& h : hung) EXPECT_EQ(h.get().error(), timed_fs::timeout_message("read", kTimeout));
  EXPECT_EQ(general.available(), 0u);  // abandoned, still running, still holding

  for (auto& p : pipes) p.release();
  EXPECT_TRUE(eventually([&] { return general.available() == 4; }));
  EXPECT_EQ(run(general, "list", [] { return Expected<int>(3); }), Expected<int>(3));
}

// A write that timed out while queued never happens; one that had started completes.
TEST_F(GateFixture, TimedOutWriteRunsOnlyIfItHadStarted) {
  test::TempDir dir;
  const FsGate gate(pool, 1, 100);
  const auto write = [](std::filesystem::path path) {
    return [path] {
      std::ofstream(path) << "data";
      return Expected<bool>(true);
    };
  };

  HangingPipe blocker;
  auto started = io.spawn(gate.run("write", [&blocker, w = write(dir / "started")] {
    auto r = blocker.read();
    return w();
  }));
  ASSERT_TRUE(eventually([&] { return gate.available() == 0; }));
  EXPECT_EQ(run(gate, "write", write(dir / "queued")).error(), timed_fs::timeout_message("write", 100));
  EXPECT_EQ(started.get().error(), timed_fs::timeout_message("write", 100));

  blocker.release();
  EXPECT_TRUE(eventually([&] { return gate.available() == 1; }));
  EXPECT_EQ(run(gate, "write", [] { return Expected<bool>(true); }), Expected<bool>(true));
  EXPECT_TRUE(std::filesystem::exists(dir / "started"));
  EXPECT_FALSE(std::filesystem::exists(dir / "queued"));
}

// Many runs whose limits expire while their work is queued, starting or finishing: every run
// answers once, and every permit comes back.
TEST_F(GateFixture, RepeatedTimeoutRacesReturnEveryPermit) {
  const FsGate gate(pool, 2, 2);
  std::atomic<int> ran{0};
  std::vector<std::future<Expected<int>>> runs;
  for (int i = 0; i < 400; ++i) {
    runs.push_back(io.spawn(gate.run("read", [&ran, i] {
      if (i % 7 == 0) std::this_thread::sleep_for(3ms);
      ++ran;
      return Expected<int>(i);
    })));
  }
  int values = 0;
  for (int i = 0; i < 400; ++i) {
    const auto r = runs[i].get();
    if (r) {
      EXPECT_EQ(*r, i);
      ++values;
    } else {
      EXPECT_EQ(r.error(), timed_fs::timeout_message("read", 2));
    }
  }
  EXPECT_TRUE(eventually([&] { return gate.available() == 2; }));
  EXPECT_GE(ran.load(), values);
}

// A run's answer with the time it came back.
struct Timed {
  Expected<std::string> answer;
  std::chrono::steady_clock::duration took;
};

template <class F>
asio::awaitable<Timed> timed_run(const FsGate& gate, F op) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await gate.run("read", std::move(op));
  co_return Timed{std::move(answer), std::chrono::steady_clock::now() - start};
}

// Runs that hang start at different moments between runs that answer at once: each hung run is
// answered with the timeout when its own limit has passed, never earlier, however many quick runs
// came and went before it, and the quick ones keep their values.
TEST_F(GateFixture, EveryHungRunTimesOutAtItsOwnDeadline) {
  constexpr std::uint64_t kTimeout = 120;
  const FsGate gate(pool, 8, kTimeout);
  struct Step {
    bool hangs;
    std::chrono::milliseconds pause_after;
  };
  const Step steps[] = {{false, 0ms}, {true, 0ms},  {false, 50ms}, {false, 0ms},
                        {true, 40ms}, {false, 0ms}, {true, 0ms},   {false, 70ms}};
  std::array<HangingPipe, 3> pipes;
  std::size_t next_pipe = 0;
  std::vector<std::pair<bool, std::future<Timed>>> runs;
  for (const auto& step : steps) {
    if (step.hangs) {
      const HangingPipe& pipe = pipes.at(next_pipe++);
      runs.emplace_back(true, io.spawn(timed_run(gate, [&pipe] { return pipe.read(); })));
    } else {
      runs.emplace_back(false, io.spawn(timed_run(gate, [] { return Expected<std::string>("ok"); })));
    }
    std::this_thread::sleep_for(step.pause_after);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto& [hangs, future] = runs[i];
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "run " << i;
    const Timed timed = future.get();
    if (hangs) {
      EXPECT_EQ(timed.answer.error(), timed_fs::timeout_message("read", kTimeout)) << "run " << i;
      EXPECT_GE(timed.took, std::chrono::milliseconds(kTimeout)) << "run " << i;
    } else {
      EXPECT_EQ(timed.answer, Expected<std::string>("ok")) << "run " << i;
    }
  }
  for (auto& p : pipes) p.release();
  EXPECT_TRUE(eventually([&] { return gate.available() == 8; }));
}

// Instant answers on an executor with several threads: the run may resume elsewhere the moment
// its answer lands, so arming its timer must be finished by then (the sanitizer build sees it).
TEST(TimedFsGate, InstantAnswersOnSeveralIoThreadsEachEndTheirRunOnce) {
  test::IoRunner io(4);
  BlockingPool pool;
  const FsGate gate(pool, 64, 10000);
  std::vector<std::future<Expected<int>>> runs;
  for (int i = 0; i < 3000; ++i) {
    // Answers land at scattered moments around the arming of the timer.
    runs.push_back(io.spawn(gate.run("read", [i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
      return Expected<int>(i);
    })));
  }
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(runs[i].get(), Expected<int>(i));
  EXPECT_TRUE(eventually([&] { return gate.available() == 64; }));
}

}  // namespace
}  // namespace qvn
