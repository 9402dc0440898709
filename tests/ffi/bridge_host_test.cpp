/*
 * Runs bridge hosts from start to their last `exited` event, with a fake serve function in place
 * of the real one and a recording listener in place of the application. Commands enter through the
 * host handle and come out as strings in `fake.commands()`; events travel from the fake to the
 * listener, ending with the exit code. Because a host works on threads of its own, a test waits
 * for its end before comparing what was recorded. The registry and the fault hook are shared by
 * the whole process, so a fault in one host ends the others too, and tests check that the registry
 * is empty afterwards.
 */
#include "ffi/bridge_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <source_location>
#include <stdexcept>

#include "base/fault.hpp"
#include "ffi/cloexec.hpp"
#include "ffi/panic.hpp"
#include "ffi/registry.hpp"
#include "ffi/run.hpp"
#include "support/fake_serve.hpp"
#include "support/recording_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
using ffi::BridgeHost;
using ffi::ConfirmChoice;
using ffi::HostCall;
using ffi::HostConfig;
using ffi::HostError;
using ffi::HostEvent;
using ffi::HostStartError;
using test::FakeServe;
using test::RecordingListener;

// The second member is the browser switch, off here; the test that needs it on builds its own
// config.
const HostConfig kConfig{"https://svc.example", false};

// The development key variable is absent and HOME names a folder of the test's own.
class BridgeHostTest : public ::testing::Test {
 protected:
  // Must stay the first member: `home_env_` reads its path during construction, and destruction in
  // reverse order removes the variable's guard before the folder.
  test::TempDir home_;
  test::ScopedEnv no_dev_key_{"QVN_COMPANION_API_KEY", std::nullopt};
  test::ScopedEnv home_env_{"HOME", home_.str()};
};

// Builds the complete expected report. Where stderr is compared with it for equality, a second
// report or any stray output fails the test too.
std::string fault_line(const std::source_location& where) {
  return "qvn-ffi: 내부 오류 (" + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ")\n";
}

// The unreachable `co_return` is what makes this a coroutine. Without it the exception would leave
// the call itself, inside `on_start`, instead of breaking the spawned task when it runs.
asio::awaitable<void> fail_now() {
  throw std::runtime_error("task broke");
  co_return;
}

TEST_F(BridgeHostTest, RefusedStartReleasesTheListenerAndStartsNothing) {
  struct Case {
    std::optional<std::string> dev_key;
    std::string key;
    HostStartError error;
  };
  // The first case has both faults, an environment variable that is set but empty and an empty
  // key, and expects KeyInEnvironment: an empty variable counts as present, and that check wins.
  // The second shows that a usable key does not help while the variable is set.
  for (const Case& c : {Case{"", "", HostStartError::KeyInEnvironment},
                        Case{"dev-key", "key", HostStartError::KeyInEnvironment},
                        Case{std::nullopt, "", HostStartError::ApiKeyRequired}}) {
    SCOPED_TRACE(c.dev_key.value_or("(absent)") + " / " + c.key);
    // Left empty in the third case, so the fixture's removal of the variable stays in force.
    std::optional<test::ScopedEnv> dev;
    if (c.dev_key) dev.emplace("QVN_COMPANION_API_KEY", *c.dev_key);
    const std::size_t threads = test::thread_count();
    FakeServe fake;
    auto listener = std::make_shared<RecordingListener>();
    // Taken before the listener is moved into the call. The test then holds no owning pointer, so
    // `expired()` proves that the refused start kept none either.
    const std::weak_ptr<RecordingListener> weak = listener;
    const auto host = BridgeHost::start_with(fake.fn(), kConfig, c.key, std::move(listener));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), c.error);
    EXPECT_TRUE(weak.expired());
    EXPECT_LE(test::thread_count(), threads);  // none started (others may be ending)
    EXPECT_EQ(ffi::registry::size(), 0u);
    EXPECT_FALSE(fake.seen());
  }
}

TEST_F(BridgeHostTest, RefusedStartInstallsNoHookAndStartedOneInstallsBoth) {
  // The threadsafe style runs each death test in a freshly executed process, so hooks that other
  // tests installed in this one cannot affect the result.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto refuse = [] {
    (void)BridgeHost::start_with(FakeServe().fn(), kConfig, "", std::make_shared<RecordingListener>());
  };
  const auto start = [] {
    const auto listener = std::make_shared<RecordingListener>();
    FakeServe::Script script;
    // The script ends by itself instead of waiting for a stop command, so `wait_exited` can return
    // although nobody shuts the host down.
    script.until_stop = false;
    // Exit code 2 keeps a failed start apart from the 0 and 1 that report the hook check.
    if (!BridgeHost::start_with(FakeServe(script).fn(), kConfig, "key", listener) || !listener->wait_exited())
      std::_Exit(2);
  };
  // The close-on-exec hook: installing it again succeeds only if nobody did before.
  EXPECT_EXIT((refuse(), std::_Exit(cloexec::install() ? 0 : 1)), ::testing::ExitedWithCode(0), "");
  // The reverse of the check above: the host's start has already installed the hook, so a second
  // install must fail, and a success exits with 1.
  EXPECT_EXIT((start(), std::_Exit(cloexec::install() ? 1 : 0)), ::testing::ExitedWithCode(0), "");
  // The fault hook: without it a fault ends the process with the default line.
  EXPECT_DEATH((refuse(), fault::spawn_thread([] { throw std::runtime_error("x"); }).join()), "^qvn: 내부 오류");
  // With the library's hook the faulting thread ends after its report and `join` returns, so the
  // child lives on to reach its own exit with 0.
  EXPECT_EXIT((start(), fault::spawn_thread([] { throw std::runtime_error("x"); }).join(), std::_Exit(0)),
              ::testing::ExitedWithCode(0), "^qvn-ffi: 내부 오류");
}

TEST_F(BridgeHostTest, KeyFirstThenCommandsInOrderAndStoppedAfterTheEnd) {
  // Set before the start, because the environment handed to the serve function is searched for it
  // at the end.
  test::ScopedEnv marker("QVN_TEST_MARKER", "세션");
  FakeServe fake;
  const auto listener = std::make_shared<RecordingListener>();
  auto host = BridgeHost::start_with(fake.fn(), HostConfig{"https://svc.example", true}, "key-1", listener);
  ASSERT_TRUE(host);
  const HostCall done = std::monostate{};
  EXPECT_EQ(host->connect("/a"), done);
  EXPECT_EQ(host->disconnect(std::nullopt), done);
  EXPECT_EQ(host->disconnect("/b"), done);
  EXPECT_EQ(host->answerConfirm(7, ConfirmChoice::yes), done);
  // An id above 32 bits: 1 << 40 must arrive as 1099511627776 in the list below, which a narrowing
  // anywhere on the way would change.
  EXPECT_EQ(host->answerConfirm(1ULL << 40, ConfirmChoice::all), done);
  EXPECT_EQ(host->answerConfirm(9, ConfirmChoice::no), done);
  // Numbers outside the enum, 4 and 0 here, are refused in the call itself. Answers 10 and 11 are
  // therefore missing from the command list, while the commands after them still go through.
  const HostCall refused = unexpected(ffi::HostCallError(ffi::UnexpectedFailure{"Invalid ConfirmChoice enum value: 4"}));
  EXPECT_EQ(host->answerConfirm(10, static_cast<ConfirmChoice>(4)), refused);
  EXPECT_EQ(host->answerConfirm(11, static_cast<ConfirmChoice>(0)).error(),
            ffi::HostCallError(ffi::UnexpectedFailure{"Invalid ConfirmChoice enum value: 0"}));
  EXPECT_EQ(host->clearAutoApprove(), done);
  EXPECT_EQ(host->setBrowserUserControl(true), done);
  EXPECT_EQ(host->stopBrowser(), done);
  EXPECT_EQ(host->shutdown(), done);

  ASSERT_EQ(listener->wait_exited(), 0);
  // The key comes first although no call here sent it: the start queues it ahead of whatever the
  // handle sends. The choices yes, all and no arrive as 0, 1 and 2.
  EXPECT_EQ(fake.commands(),
            (std::vector<std::string>{"SetKey(key-1)", "Connect(/a)", "Disconnect", "Disconnect(/b)", "Answer(7,0)",
                                      "Answer(1099511627776,1)", "Answer(9,2)", "ClearAutoApprove",
                                      "BrowserUserControl(1)", "StopBrowser", "Shutdown"}));
  EXPECT_EQ(listener->events(), std::vector<HostEvent>{host_event::exited{0}});

  // Once the host has ended, the handle stays usable but each command answers Stopped, a repeated
  // shutdown and a valid confirm answer included.
  const HostCall stopped = unexpected(ffi::HostCallError(HostError::Stopped));
  EXPECT_EQ(host->answerConfirm(1, ConfirmChoice::yes), stopped);
  EXPECT_EQ(host->clearAutoApprove(), stopped);
  EXPECT_EQ(host->connect("/a"), stopped);
  EXPECT_EQ(host->disconnect(std::nullopt), stopped);
  EXPECT_EQ(host->setBrowserUserControl(false), stopped);
  EXPECT_EQ(host->shutdown(), stopped);
  EXPECT_EQ(host->stopBrowser(), stopped);
  EXPECT_EQ(ffi::description(stopped.error()), "QvnFfi.HostError.Stopped");

  const auto seen = fake.seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->server, "https://svc.example");
  EXPECT_EQ(seen->home, home_.str());
  EXPECT_TRUE(seen->browser);
  EXPECT_EQ(seen->thread, "qvn-ffi-host");
  EXPECT_NE(std::find(seen->env.begin(), seen->env.end(), std::pair<std::string, std::string>("QVN_TEST_MARKER", "세션")),
            seen->env.end());
}

TEST_F(BridgeHostTest, EventsReachTheListenerInOrderOnTheEventThreadWithExitedLast) {
  FakeServe::Script script;
  script.events = {
      event::status_global(event::kIdleText, "idle"),
      host_event::endpoints{"wss://b", "https://w", true},
      host_event::connected{"/r"},
      event::confirm(1ULL << 33, "ls", std::nullopt, "/r", "/r", true),
      host_event::autoApprove{5},
      event::task_end("t1", "/r"),
      event::approval_pending("t1", "exec", "/r"),
      host_event::browserControl{true},
      host_event::browserStopped{},
      host_event::disconnected{"/r"},
  };
  script.until_stop = false;
  script.code = 1;
  FakeServe fake(script);
  // Passed by copy below, so the use count falls to 1, the test's own pointer, when the host has
  // let go.
  auto listener = std::make_shared<RecordingListener>();
  // The returned handle is a temporary that is dropped at once. The script does not wait for a
  // stop, so its events and its own exit code still arrive.
  ASSERT_TRUE(BridgeHost::start_with(fake.fn(), kConfig, "key", listener));
  ASSERT_EQ(listener->wait_exited(), 1);

  std::vector<HostEvent> expected;
  // The script holds `Event` values and the listener records `HostEvent` values, so each
  // alternative is unwrapped and stored in the other variant, in the same order. With `exited`
  // that makes 11 entries, and as many thread names.
  for (const Event& e : script.events) std::visit([&](const auto& kind) { expected.emplace_back(kind); }, e);
  expected.emplace_back(host_event::exited{1});
  EXPECT_EQ(listener->events(), expected);
  EXPECT_EQ(listener->thread_names(), std::vector<std::string>(expected.size(), "qvn-ffi-events"));

  // The event thread ends after `exited` and lets go of the listener; later emits go nowhere.
  EXPECT_TRUE(test::wait_until([&] { return listener.use_count() == 1; }, std::chrono::seconds(20)));
  fake.emitter()->emit(host_event::browserStopped{});
  EXPECT_EQ(listener->events().size(), expected.size());
}

TEST_F(BridgeHostTest, ReleasingTheLastCopyShutsTheHostDown) {
  FakeServe fake;
  const auto listener = std::make_shared<RecordingListener>();
  auto first = BridgeHost::start_with(fake.fn(), kConfig, "key", listener);
  ASSERT_TRUE(first);
  {
    BridgeHost copy = *first;
    // Assigning an error destroys the handle held inside. Only one HandleDropped may be recorded,
    // after Connect(/x), which shows that it comes from the last copy and not from this one.
    first = unexpected(HostStartError::ThreadFailed);  // drops the first copy
    EXPECT_TRUE(copy.connect("/x"));  // the host still takes commands
  }
  ASSERT_EQ(listener->wait_exited(), 0);
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"SetKey(key)", "Connect(/x)", "HandleDropped"}));
}

TEST_F(BridgeHostTest, HostWithoutHomeFolderReportsTheLockFailureAndEndsWith3) {
  // `BridgeHost::start_with` would install the hook, but this test calls the layer below it to
  // pass a missing home folder, so it does so itself.
  ffi::run::install_panic_hook();
  FakeServe fake;
  const auto listener = std::make_shared<RecordingListener>();
  const auto tx = ffi::run::start_with(fake.fn(), kConfig, "key", listener, std::nullopt);
  // The start itself succeeds; the missing folder is reported later, as a status event followed by
  // `exited`, and the serve function is never called.
  ASSERT_TRUE(tx);
  ASSERT_EQ(listener->wait_exited(), 3);
  EXPECT_EQ(listener->events(),
            (std::vector<HostEvent>{
                host_event::status{std::nullopt, event::kInstanceLockFailedText, "instance_lock_failed", std::nullopt},
                host_event::exited{3}}));
  EXPECT_FALSE(fake.seen());
  EXPECT_FALSE(tx->send(host_command::Connect{"/a"}));
}

TEST_F(BridgeHostTest, TwoHostsRunSideBySide) {
  FakeServe fake_a;
  FakeServe fake_b;
  const auto listener_a = std::make_shared<RecordingListener>();
  const auto listener_b = std::make_shared<RecordingListener>();
  auto a = BridgeHost::start_with(fake_a.fn(), kConfig, "key-a", listener_a);
  auto b = BridgeHost::start_with(fake_b.fn(), kConfig, "key-b", listener_b);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->connect("/a"));
  EXPECT_TRUE(b->connect("/b"));
  // Only the first host is shut down here. The second must still accept StopBrowser after the
  // first has ended, which shows that an ordinary end, unlike a fault, stays with its own host.
  EXPECT_TRUE(a->shutdown());
  ASSERT_EQ(listener_a->wait_exited(), 0);
  EXPECT_TRUE(b->stopBrowser());
  EXPECT_TRUE(b->shutdown());
  ASSERT_EQ(listener_b->wait_exited(), 0);
  EXPECT_EQ(fake_a.commands(), (std::vector<std::string>{"SetKey(key-a)", "Connect(/a)", "Shutdown"}));
  EXPECT_EQ(fake_b.commands(), (std::vector<std::string>{"SetKey(key-b)", "Connect(/b)", "StopBrowser", "Shutdown"}));
  EXPECT_EQ(listener_b->events(), std::vector<HostEvent>{host_event::exited{0}});
  // There is no polling here: the check relies on a host having left the registry by the time its
  // `exited` is delivered.
  EXPECT_EQ(ffi::registry::size(), 0u);
}

// A second host that only waits for its end, to show that a fault elsewhere stops it too.
struct Bystander {
  FakeServe fake;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  // Must stay the last member, since its initializer uses the fake and the listener. It is also
  // destroyed first, while both still exist.
  Expected<BridgeHost, HostStartError> host = BridgeHost::start_with(fake.fn(), kConfig, "key-b", listener);
};

TEST_F(BridgeHostTest, FaultOnAHostTaskStopsEveryHostWith101) {
  Bystander other;
  ASSERT_TRUE(other.host);
  std::source_location where;
  FakeServe::Script script;
  // `where` is captured by reference and filled in when the host runs this, so the test reads it
  // only after the host has ended.
  script.on_start = [&where](asio::io_context& io) {
    where = std::source_location::current();
    fault::spawn(io.get_executor(), fail_now(), where);
  };
  FakeServe fake(script);
  const auto listener = std::make_shared<RecordingListener>();
  ::testing::internal::CaptureStderr();
  auto host = BridgeHost::start_with(fake.fn(), kConfig, "key-a", listener);
  ASSERT_TRUE(host);
  // Both ends are awaited before the capture is closed, so no late output is missed, and the codes
  // are compared only afterwards.
  const auto code = listener->wait_exited();
  const auto other_code = other.listener->wait_exited();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(other_code, 101);
  // Two hosts stop but the fault is reported once, with the location given to `fault::spawn`.
  EXPECT_EQ(err, fault_line(where));
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"SetKey(key-a)", "Abort"}));
  EXPECT_EQ(other.fake.commands(), (std::vector<std::string>{"SetKey(key-b)", "Abort"}));
  EXPECT_EQ(ffi::registry::size(), 0u);
  EXPECT_EQ(host->connect("/a").error(), ffi::HostCallError(HostError::Stopped));
}

TEST_F(BridgeHostTest, ServeFunctionThatThrowsStillEndsItsHostInOrder) {
  Bystander other;
  ASSERT_TRUE(other.host);
  FakeServe::Script script;
  // Emitted before the throw, this event must still be delivered ahead of `exited{101}`.
  script.events = {host_event::browserStopped{}};
  script.throws = true;
  FakeServe fake(script);
  const auto listener = std::make_shared<RecordingListener>();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(BridgeHost::start_with(fake.fn(), kConfig, "key-a", listener));
  const auto code = listener->wait_exited();
  const auto other_code = other.listener->wait_exited();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(other_code, 101);
  EXPECT_EQ(listener->events(), (std::vector<HostEvent>{host_event::browserStopped{}, host_event::exited{101}}));
  EXPECT_NE(err.find("qvn-ffi: 내부 오류 ("), std::string::npos) << err;
  // The report points into run.cpp rather than at the fake. Its line number is not pinned here, so
  // only fragments are matched.
  EXPECT_NE(err.find("run.cpp:"), std::string::npos) << err;
  EXPECT_EQ(ffi::registry::size(), 0u);
}

TEST_F(BridgeHostTest, ListenerThatThrowsEndsDeliveryAndStopsEveryHost) {
  Bystander other;
  ASSERT_TRUE(other.host);
  FakeServe::Script script;
  script.events = {host_event::connected{"/r"}, host_event::autoApprove{1}};
  FakeServe fake(script);
  auto listener = std::make_shared<RecordingListener>(0);
  const std::weak_ptr<RecordingListener> weak = listener;
  ::testing::internal::CaptureStderr();
  const auto host = BridgeHost::start_with(fake.fn(), kConfig, "key-a", listener);
  ASSERT_TRUE(host);
  // The failed listener never gets `exited`, so the test cannot wait on it. It waits instead for
  // the bystander's end, for the two commands SetKey and Abort, and for the registry to empty.
  const auto other_code = other.listener->wait_exited();
  ASSERT_TRUE(fake.wait_commands(2));
  ASSERT_TRUE(test::wait_until([] { return ffi::registry::size() == 0; }, std::chrono::seconds(20)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(other_code, 101);
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"SetKey(key-a)", "Abort"}));
  EXPECT_NE(err.find("qvn-ffi: 내부 오류 ("), std::string::npos) << err;
  // Nothing more reaches the failed listener, `exited` included, and the host lets go of it.
  listener.reset();
  // `host` is still in scope, so this also shows that a handle does not keep the listener alive.
  EXPECT_TRUE(test::released_within(weak));
}

TEST_F(BridgeHostTest, FaultWhileHoldingTheRegistryLockAbortsOnceItIsReleased) {
  FakeServe fake;
  const auto listener = std::make_shared<RecordingListener>();
  const auto host = BridgeHost::start_with(fake.fn(), kConfig, "key", listener);
  ASSERT_TRUE(host);
  ::testing::internal::CaptureStderr();
  const auto where = std::source_location::current();
  // Runs on another thread so that a deadlock shows up as a timeout here instead of hanging the
  // test.
  auto faulted = std::async(std::launch::async, [where] {
    ffi::registry::Held held;
    fault::report(fault::Fault{"broke under the lock", where});
    // The return value is read before `held` is destroyed, so it shows the state under the lock:
    // the abort is only marked as pending. Releasing the lock then carries it out, as nothing else
    // in the test does.
    return ffi::panic::pending_abort().load();
  });
  if (faulted.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the fault deadlocked on the registry lock";
    // Returning from the test would block, because the future of `std::async` waits for its thread
    // when destroyed; the process is ended instead.
    std::_Exit(1);
  }
  EXPECT_TRUE(faulted.get());  // deferred while the lock was held
  EXPECT_EQ(listener->wait_exited(), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), fault_line(where));
  // The flag must be cleared once the abort has been carried out.
  EXPECT_FALSE(ffi::panic::pending_abort().load());
}

}  // namespace
}  // namespace qvn
