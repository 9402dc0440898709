/*
 * Checks the worker that runs task API calls one after another, first with a fake client and then
 * over real sockets. A call goes through run() to the worker, which asks whether it is still
 * current, finds or builds a client, runs the body and hands the result to a completion. The fake
 * writes its steps to a Journal and can be held at a Gate, which lets a test act while a call is
 * in progress. Several tests concern destruction: queued calls end cancelled, and a running one is
 * waited for up to a bound.
 */
#include "app/task_api_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/unique_fd.hpp"
#include "ffi/task_api.hpp"
#include "support/http_peer.hpp"
#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using ffi::ApiCallError;
using C = ApiCallError::Case;

// A gate the fake client's calls wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    // The gate is never closed again, so calls that arrive later pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_);
    // Counted before the wait and never lowered, so waitForWaiter() also succeeds for a call that
    // has already gone through.
    ++waiting_;
    // One condition variable serves both directions: this wakes waitForWaiter(), while open()
    // wakes the held calls. notify_all is needed because the waiters wait for different things.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool waitForWaiter() {
    std::unique_lock lock(m_);
    // The limit makes a call that never arrives fail the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Everything the worker did, in order, as text.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    // A copy made under the lock, so a test can compare it while the worker is still adding lines.
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class FakeApi : public ffi::TaskApiProtocol {
 public:
  // A null gate lets calls run through unheld. Journal and gate are not owned and have to outlive
  // the client.
  FakeApi(std::string name, Journal& journal, Gate* gate) : name_(std::move(name)), journal_(journal), gate_(gate) {}
  Expected<ffi::TaskDetailRecord, ApiCallError> getTask(const std::string& id) override {
    // Written before the gate, so a held call is already in the journal.
    journal_.add(name_ + " get " + id);
    if (gate_ != nullptr) gate_->pass();
    // Two ids select a failure: throw raises an exception, missing returns an error value with
    // status 404. Other ids succeed and come back as the id of the task.
    if (id == "throw") throw std::runtime_error("boom");
    if (id == "missing") return unexpected(ApiCallError::with_status(C::Http, 404));
    return ffi::TaskDetailRecord{{id, "completed", {}, {}, {}, {}, {}, {}}, {}};
  }
  Expected<ffi::TaskListRecord, ApiCallError> listTasks() override {
    journal_.add(name_ + " list");
    if (gate_ != nullptr) gate_->pass();
    return ffi::TaskListRecord{};
  }

 private:
  std::string name_;
  Journal& journal_;
  Gate* gate_;
};

struct Outcomes {
  std::mutex m;
  // In order of completion. Tests read it without the lock, which works because they first wait
  // for the futures of their calls, and those are set after add().
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
  }
};

std::string describeFailure(const FetchFailure& f) {
  // Cancellation is asked first, before the variant is opened. What is neither that nor an
  // ApiCallError has to be a FetchFault, as std::get throws for another alternative.
  if (is_cancellation(f)) return "cancelled";
  if (const auto* e = std::get_if<ApiCallError>(&f)) return ffi::description(*e);
  return "fault " + std::get<FetchFault>(f).what;
}

struct WorkerFixture {
  Journal journal;
  Gate gate;
  // Read when a client is built, so it has to be set before the first call; a client that already
  // exists keeps its choice.
  bool gated = false;
  std::atomic<int> built{0};
  Outcomes outcomes;
  // Declared last and so destroyed first, because its calls use the journal, gate and outcomes
  // above. Tests also reset or replace it early.
  std::unique_ptr<TaskApiWorker> worker = std::make_unique<TaskApiWorker>(
      [this](const std::string& server, const std::string& key) -> Expected<std::shared_ptr<ffi::TaskApiProtocol>, ApiCallError> {
        // Logged before the key is looked at, so a failed build leaves a line too. The counter
        // rises only for a build that succeeds, which numbers the clients api1, api2 and so on.
        journal.add("build " + server + " " + key);
        if (key == "bad key") return unexpected(ApiCallError::plain(C::InvalidInput));
        return std::shared_ptr<ffi::TaskApiProtocol>(
            std::make_shared<FakeApi>("api" + std::to_string(++built), journal, gated ? &gate : nullptr));
      });

  std::future<void> get(const std::string& server, const std::string& key, const std::string& id,
                        IsCurrent isCurrent = [] { return true; }) {
    // Shared because std::function needs a callable that can be copied, and a promise can only be
    // moved.
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    std::function<Expected<ffi::TaskDetailRecord, ApiCallError>(TaskApiWorker::Api&)> body =
        [id](TaskApiWorker::Api& api) { return api.getTask(id); };
    worker->run<ffi::TaskDetailRecord>(server, key, std::move(isCurrent), std::move(body),
                                       [this, id, finished](Fetched<ffi::TaskDetailRecord> r) {
                                         // Recorded before the promise is set, so a test that sees
                                         // the future ready also finds this text in outcomes.
                                         outcomes.add(id + ": " + (r ? "ok " + r->task.id : describeFailure(r.error())));
                                         finished->set_value();  // a second completion would throw here
                                       });
    return future;
  }
};

TEST(TaskApiWorker, CallsRunInOrderAndShareOneClientPerServer) {
  WorkerFixture f;
  auto a = f.get("s1", "k", "a");
  auto b = f.get("s1", "k", "b");
  auto c = f.get("s2", "k", "c");
  auto d = f.get("s1", "k2", "d");  // the key is not compared: only invalidate() drops a client
  for (auto* x : {&a, &b, &c, &d}) ASSERT_EQ(x->wait_for(10s), std::future_status::ready);
  // Calls a and b share api1. Going back to an earlier server builds afresh: d gets api3 although
  // s1 was used before c.
  EXPECT_EQ(f.journal.lines(), (std::vector<std::string>{"build s1 k", "api1 get a", "api1 get b", "build s2 k",
                                                         "api2 get c", "build s1 k2", "api3 get d"}));
  EXPECT_EQ(f.outcomes.seen, (std::vector<std::string>{"a: ok a", "b: ok b", "c: ok c", "d: ok d"}));
}

TEST(TaskApiWorker, InvalidateIsQueuedBehindEarlierCalls) {
  WorkerFixture f;
  f.gated = true;
  auto a = f.get("s1", "old", "a");
  // Makes sure the first call is inside its request. Otherwise invalidate() might be queued before
  // that call started, and the test would not show that a running call is left alone.
  ASSERT_TRUE(f.gate.waitForWaiter());
  f.worker->invalidate();  // does not wait for the running call
  auto b = f.get("s1", "new", "b");
  f.gate.open();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  // Had invalidate() been lost, b would have run on api1 and the line build s1 new would be
  // absent.
  EXPECT_EQ(f.journal.lines(),
            (std::vector<std::string>{"build s1 old", "api1 get a", "build s1 new", "api2 get b"}));
}

TEST(TaskApiWorker, StaleCallsEndBeforeAnyClientOrRequest) {
  WorkerFixture f;
  std::atomic<bool> current{false};
  auto a = f.get("s1", "k", "a", [&] { return current.load(); });
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  // The empty journal shows that the check comes before the client is built, not merely before the
  // request.
  EXPECT_TRUE(f.journal.lines().empty());
  EXPECT_EQ(f.outcomes.seen, (std::vector<std::string>{"a: cancelled"}));
}

TEST(TaskApiWorker, FailuresOfTheClientAndTheCallReachTheWaiter) {
  WorkerFixture f;
  auto a = f.get("s1", "bad key", "a");
  auto b = f.get("s1", "bad key", "b");
  // These two fail inside the client, one by an error value and one by an exception, which arrives
  // as a fault with its what() text. A failed call does not drop the client: both run on api1.
  auto c = f.get("s1", "k", "missing");
  auto d = f.get("s1", "k", "throw");
  for (auto* x : {&a, &b, &c, &d}) ASSERT_EQ(x->wait_for(10s), std::future_status::ready);
  // A client that cannot be built is not cached: the next call tries again.
  EXPECT_EQ(f.journal.lines(), (std::vector<std::string>{"build s1 bad key", "build s1 bad key", "build s1 k",
                                                         "api1 get missing", "api1 get throw"}));
  EXPECT_EQ(f.outcomes.seen,
            (std::vector<std::string>{"a: QvnFfi.ApiCallError.InvalidInput", "b: QvnFfi.ApiCallError.InvalidInput",
                                      "missing: QvnFfi.ApiCallError.Http(status: 404)", "throw: fault boom"}));
}

TEST(TaskApiWorker, DestructionEndsEveryQueuedCallOnce) {
  WorkerFixture f;
  f.gated = true;
  auto a = f.get("s1", "k", "a");
  ASSERT_TRUE(f.gate.waitForWaiter());
  auto b = f.get("s1", "k", "b");
  auto c = f.get("s1", "k", "c");
  // Another thread has to open the gate, because reset() blocks this one until the running call
  // ends. The pause gives reset() time to begin; with the gate opened sooner, b and c could run
  // instead of being cancelled.
  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    f.gate.open();
  });
  f.worker.reset();  // waits for the running call; the queued ones end cancelled
  // A wait of zero: the completions have to have run by the time reset() returns.
  for (auto* x : {&a, &b, &c}) ASSERT_EQ(x->wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.outcomes.seen, (std::vector<std::string>{"a: ok a", "b: cancelled", "c: cancelled"}));
}

TEST(TaskApiWorker, ARequestThatHangsIsAbandonedAfterTheBoundNotJoined) {
  // The fixture outlives the abandoned call (it is static), which ends once the gate opens.
  static WorkerFixture f;
  f.gated = true;
  // Replaces the fixture's worker by one that waits at most 100ms for a running call when
  // destroyed. The factory can use f without a capture because f is static.
  f.worker = std::make_unique<TaskApiWorker>(
      [](const std::string&, const std::string&) -> Expected<std::shared_ptr<ffi::TaskApiProtocol>, ApiCallError> {
        return std::shared_ptr<ffi::TaskApiProtocol>(std::make_shared<FakeApi>("api", f.journal, &f.gate));
      },
      100ms);
  auto a = f.get("s1", "k", "a");
  ASSERT_TRUE(f.gate.waitForWaiter());
  auto b = f.get("s1", "k", "b");
  const auto start = std::chrono::steady_clock::now();
  f.worker.reset();
  // Far above the 100ms bound to allow for a slow machine, yet it still tells a bounded stop from
  // one that waits for the gate.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the bound, not the hanging request";
  ASSERT_EQ(b.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout) << "still running, left behind";
  // The call left behind still uses the journal, gate and outcomes, so the test lets it finish
  // before returning.
  f.gate.open();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  // The queued call comes first: it was cancelled during reset(), while the running one could end
  // only after the gate opened.
  EXPECT_EQ(f.outcomes.seen, (std::vector<std::string>{"b: cancelled", "a: ok a"}));
}

// A service on 127.0.0.1 that takes connections (the kernel does, into the backlog) and never
// answers a request.
class SilentService {
 public:
  SilentService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, so the kernel picks a free one, which getsockname reads back
    // below in network byte order.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

std::size_t threads_of_process() {
  std::size_t n = 0;
  // Linux keeps one entry here for each thread of the process, so threads a client has left behind
  // are counted too.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskApiWorker, TheApplicationsClientLeavesARequestTheServiceHoldsWithinItsBound) {
  // Taken before the client exists; the loop at the end waits for the count to fall back to it.
  const std::size_t threads_before = threads_of_process();
  auto service = std::make_unique<SilentService>();
  test::VirtualExecutor main;
  auto client = std::make_unique<TaskApiClient>(main);
  bool answered = false;
  client->getTask(service->address(), "key-1", "t-1", [] { return true; },
                  [&](Fetched<ffi::TaskDetailRecord>) { answered = true; });
  std::this_thread::sleep_for(200ms);  // the request is on its way and unanswered
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  // The request never ends by itself, so reset() may use its whole bound; the extra second allows
  // for scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, TaskApiWorker::kStopBound + 1s);
  // A completion already posted to the executor would run here, so answered staying false means it
  // was dropped, not just delayed.
  main.run_ready();
  EXPECT_FALSE(answered) << "nothing reaches the main thread after the client has gone";
  // Closing the service refuses the request it held, so the abandoned thread ends before the
  // process does (a thread still inside the request at exit reads as a leak to the sanitizer).
  service.reset();
  // This wait is cleanup with a deadline and no check after it, so a thread that is slow to end
  // does not fail the test.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (threads_of_process() > threads_before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
}

TEST(TaskApiWorker, LibraryClientAgainstALocalService) {
  using test::HttpPeer;
  using test::HttpReply;
  // One reply for each turn of the loop below: a small JSON answer, then a body one byte above the
  // size limit.
  HttpPeer peer({HttpReply::status(200, R"({"success": true, "data": {"task": {"id": "t1", "status": "done"}, "steps": []}})"),
                 HttpReply::filled(200, ffi::TaskApi::kMaxResponseBytes + 1)});
  // Given no factory, the worker builds the library's own client instead of the fake.
  TaskApiWorker worker;
  const std::string server = "http://127.0.0.1:" + std::to_string(peer.port());
  std::vector<std::string> seen;
  for (const std::string id : {"t1", "t2"}) {
    std::promise<std::string> answer;
    std::function<Expected<ffi::TaskDetailRecord, ApiCallError>(TaskApiWorker::Api&)> body =
        [id](TaskApiWorker::Api& api) { return api.getTask(id); };
    worker.run<ffi::TaskDetailRecord>(server, "key-1", [] { return true; }, std::move(body),
                                      [&](Fetched<ffi::TaskDetailRecord> r) {
                                        answer.set_value(r ? r->task.status : describeFailure(r.error()));
                                      });
    // Blocks until the completion has run. That keeps the captured promise alive long enough and
    // sends the second request only after the first has ended.
    seen.push_back(answer.get_future().get());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"done", "QvnFfi.ApiCallError.ResponseTooLarge"}));
}

}  // namespace
}  // namespace qvn::app
