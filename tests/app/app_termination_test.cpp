/*
 * Runs the quit coordinator on a virtual clock with fake modal windows and fake hosts, so the
 * order of modals and the moment the application ends can be checked exactly. A modal given to
 * `run_modal` opens when the executor takes a turn, and its answer lands in `answers` as name and
 * code. A quit request leads through executor work to the terminate callback, which calls
 * `should_terminate` and records the virtual end time. Tests set up modals and `hosts.live` first,
 * then ask to quit, then run or advance the executor.
 */
#include "app/app_termination.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_modals.hpp"
#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;

// `begin_termination` counts its calls and ends nothing; a test lowers `live` by hand to play a
// host's exit.
struct FakeHosts : QuitHosts {
  int live = 0;
  int begun = 0;
  bool any_live() const override { return live > 0; }
  void begin_termination() override { ++begun; }
};

// The toolkit's side: asked to terminate, it asks `should_terminate` and ends at once or when the
// deferred reply comes.
class TerminationTest : public ::testing::Test {
 protected:
  void queue(const std::string& name) {
    termination.run_modal(modals.modal(name), [this, name](int r) { answers.push_back(name + ":" + std::to_string(r)); });
  }
  // When the application ended, measured on the virtual clock.
  std::optional<std::chrono::milliseconds> ended_at;
  int terminate_calls = 0;

  test::VirtualExecutor executor;
  test::FakeModals modals;
  FakeHosts hosts;
  std::vector<std::string> answers;
  // Declared last because its constructor takes `executor` and `modals`, which must be built
  // before it, and so that it is destroyed before them. The callback can name `termination` itself
  // because it runs after a quit request, when construction is complete.
  AppTermination termination{executor, modals, [this] {
                               ++terminate_calls;
                               // Both ways of ending write `ended_at`: an immediate reply through
                               // the comparison, a deferred one through the lambda.
                               if (termination.should_terminate(hosts, [this] { ended_at = executor.elapsed(); }) ==
                                   TerminateReply::now)
                                 ended_at = executor.elapsed();
                             }};
};

TEST_F(TerminationTest, ModalsShowOneAfterAnotherInOrder) {
  queue("first");
  queue("second");
  queue("third");
  executor.run_ready();
  EXPECT_EQ(modals.open_name(), "first");
  modals.answer(1000);
  // Checked without another executor turn: the answer reaches its callback inside `answer`, while
  // opening the next modal needs a new turn.
  EXPECT_EQ(answers, std::vector<std::string>{"first:1000"});
  EXPECT_FALSE(modals.has_modal()) << "the next modal waits for a fresh turn of the loop";
  executor.run_ready();
  EXPECT_EQ(modals.open_name(), "second");
  modals.answer(1001);
  executor.run_ready();
  modals.answer(1002);
  executor.run_ready();
  EXPECT_EQ(answers, (std::vector<std::string>{"first:1000", "second:1001", "third:1002"}));
  EXPECT_EQ(modals.shown(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(terminate_calls, 0);
}

TEST_F(TerminationTest, ModalQueuedWhileAnotherIsOpenWaitsForItsAnswer) {
  queue("confirm-1");
  executor.run_ready();
  queue("confirm-2");
  // Ten seconds without an answer must not open the second modal; an open one has no time limit.
  executor.advance(10s);
  EXPECT_EQ(modals.shown(), std::vector<std::string>{"confirm-1"});
  modals.answer(1002);
  executor.run_ready();
  EXPECT_EQ(modals.open_name(), "confirm-2");
}

TEST_F(TerminationTest, ASecondAnswerOfTheSameModalIsIgnored) {
  ModalReply kept;
  // The modal replies while it is still being shown, and a copy of the reply outlives it. Both
  // copies must share the "already answered" state, or the later 1001 would be recorded too.
  termination.run_modal([&](ModalReply reply) { kept = reply; reply(1000); },
                        [this](int r) { answers.push_back("m:" + std::to_string(r)); });
  executor.run_ready();
  kept(1001);
  EXPECT_EQ(answers, std::vector<std::string>{"m:1000"});
}

TEST_F(TerminationTest, ModalAfterAQuitRequestAnswersAbortWithoutShowing) {
  termination.request();
  queue("late");
  executor.run_ready();
  EXPECT_EQ(answers, std::vector<std::string>{"late:-1001"});
  EXPECT_TRUE(modals.shown().empty());
}

TEST_F(TerminationTest, QuitDuringAModalAbortsItSkipsTheQueueAndTerminatesAfterTheRetry) {
  queue("open");
  queue("queued");
  executor.run_ready();
  ASSERT_TRUE(modals.has_modal());

  termination.request();  // a signal, the menu's quit item or the updater: one road
  // One turn does three things: it aborts the open modal, delivers -1001 to it, and gives the
  // queued one the same code without a window. Because a modal was found open, termination itself
  // is put off by `kAbortRetry`.
  executor.run_ready();
  EXPECT_EQ(answers, (std::vector<std::string>{"open:-1001", "queued:-1001"}));
  EXPECT_EQ(modals.shown(), std::vector<std::string>{"open"});
  EXPECT_EQ(terminate_calls, 0) << "the quit step looks again only after the retry delay";

  executor.advance(AppTermination::kAbortRetry);
  EXPECT_EQ(terminate_calls, 1);
  EXPECT_EQ(ended_at, AppTermination::kAbortRetry);
}

TEST_F(TerminationTest, AModalThatResistsTheAbortIsAbortedAgainUntilItCloses) {
  // A window that ignores the first close (e.g. still opening) keeps the quit step retrying.
  int attempts = 0;
  struct Stubborn : ModalWindows {
    int* attempts;
    bool open = true;
    bool has_modal() const override { return open; }
    void abort_modal() override {
      if (++*attempts == 3) open = false;
    }
  } stubborn;
  stubborn.attempts = &attempts;
  bool ended = false;
  AppTermination t(executor, stubborn, [&] { ended = true; });
  t.request();
  // Aborts happen at 0, one and two retry delays. The third closes the window, but the quit step
  // notices this at its next look, after three delays, so `ended` is still false here.
  executor.advance(AppTermination::kAbortRetry * 2);
  EXPECT_FALSE(ended);
  executor.advance(AppTermination::kAbortRetry);
  EXPECT_TRUE(ended);
  EXPECT_EQ(attempts, 3);
}

TEST_F(TerminationTest, SecondQuitRequestDoesNothing) {
  termination.request();
  termination.request();
  // Both requests are made before any queued work has run, so this also covers a second request
  // that overtakes the first one's quit step.
  executor.advance(1s);
  EXPECT_EQ(terminate_calls, 1);
  EXPECT_TRUE(termination.entered());
}

TEST_F(TerminationTest, QuitWithNoHostTerminatesAtOnce) {
  termination.request();
  executor.run_ready();
  EXPECT_EQ(ended_at, 0ms);
  EXPECT_EQ(hosts.begun, 0);
}

TEST_F(TerminationTest, QuitWithARunningHostWaitsForItsExit) {
  hosts.live = 1;
  termination.request();
  executor.run_ready();
  EXPECT_EQ(hosts.begun, 1);
  EXPECT_FALSE(ended_at);
  executor.advance(1500ms);
  EXPECT_FALSE(ended_at);
  hosts.live = 0;  // the host reported `exited`
  // The coordinator learns of the exit by polling `any_live`, so the end may come up to one
  // `kHostPoll` after 1500 ms, which is the range checked below.
  executor.advance(AppTermination::kHostPoll);
  ASSERT_TRUE(ended_at);
  EXPECT_GE(*ended_at, 1500ms);
  EXPECT_LE(*ended_at, 1500ms + AppTermination::kHostPoll);
}

TEST_F(TerminationTest, HostsThatNeverExitHoldTheQuitForTwelveSecondsAtMost) {
  hosts.live = 2;
  termination.request();
  executor.advance(11900ms);
  EXPECT_FALSE(ended_at);
  // The clock goes from 11.9 s to 12.1 s, across the limit. `begun` stays at 1 because the hosts
  // are told once, not at each poll.
  executor.advance(200ms);
  ASSERT_TRUE(ended_at);
  EXPECT_GE(*ended_at, 12s);
  EXPECT_LE(*ended_at, 12s + AppTermination::kHostPoll);
  EXPECT_EQ(hosts.begun, 1);
}

TEST_F(TerminationTest, TerminationByAnotherRoadCountsAsAQuitRequest) {
  // The session ends (logout): the toolkit asks directly, without `request()`.
  hosts.live = 1;
  bool replied = false;
  // A direct call has to mark the quit as both requested and entered: the first makes later modals
  // abort, the second keeps `request()` from terminating again.
  EXPECT_EQ(termination.should_terminate(hosts, [&] { replied = true; }), TerminateReply::later);
  EXPECT_TRUE(termination.requested());
  EXPECT_TRUE(termination.entered());
  queue("late");
  termination.request();
  executor.run_ready();
  EXPECT_EQ(answers, std::vector<std::string>{"late:-1001"});
  EXPECT_EQ(terminate_calls, 0) << "termination was already entered";
  hosts.live = 0;
  executor.advance(AppTermination::kHostPoll);
  EXPECT_TRUE(replied);
}

TEST_F(TerminationTest, PendingWorkDoesNothingOnceTheCoordinatorIsGone) {
  bool ended = false;
  {
    AppTermination t(executor, modals, [&] { ended = true; });
    t.request();
  }
  // The quit step is still queued on the executor, which outlives `t`; it must notice that its
  // owner is gone instead of calling the callback.
  executor.run_ready();
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace qvn::app
