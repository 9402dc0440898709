// Quit coordination on the real toolkit: dialogs opened through the modal queue, SIGTERM through
// the process set-up's self-pipe.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <optional>
#include <vector>

#include "app/process_setup.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_quit.hpp"
#include "app/qt/signal_watch.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // Deferred deletes are sent by hand because processEvents() called outside a running event
    // loop leaves them queued; without this line the QPointers to closed alerts would not turn
    // null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The box has no parent and the tests do not delete it; they watch it through a QPointer, which
// turns null once it is gone.
QMessageBox* alert(const QString& text) {
  return new QMessageBox(QMessageBox::Warning, "Quorvane Code", text, QMessageBox::Ok | QMessageBox::Cancel);
}

// Wires the quit path as one chain: watch reports to termination, which aborts the dialogs and
// then calls the closure that stamps terminated_at. The application itself is not ended, so a test
// can look at the outcome.
class QtQuitTest : public ::testing::Test {
 protected:
  // Before the members: the signal watch needs the application and the self-pipe.
  static void SetUpTestSuite() {
    test::qt_app();
    ProcessSetup::apply();
  }
  void SetUp() override { ProcessSetup::take_signals(); }
  void queue(QMessageBox* box) {
    termination.run_modal(open_dialog(box), [this](int r) {
      // Only the first answer is timed, as the start of the wait that the SIGTERM test measures.
      if (answers.empty()) first_answer_at = Clock::now();
      answers.push_back(r);
    });
  }

  // Order matters: termination takes executor and modals, and watch takes termination, so each is
  // built after what it uses and destroyed before it.
  QtExecutor executor;
  QtModalWindows modals;
  std::optional<Clock::time_point> terminated_at;
  AppTermination termination{executor, modals, [this] { terminated_at = Clock::now(); }};
  SignalWatch watch{termination};
  std::vector<int> answers;
  Clock::time_point first_answer_at{};
};

TEST_F(QtQuitTest, AlertsShowOneAtATime) {
  QPointer<QMessageBox> first = alert("first");
  QPointer<QMessageBox> second = alert("second");
  queue(first);
  queue(second);
  run_until([&] { return first->isVisible(); });
  ASSERT_TRUE(first->isVisible());
  EXPECT_TRUE(modals.has_modal());
  EXPECT_FALSE(second->isVisible());
  first->button(QMessageBox::Ok)->click();
  // second is tested for null first, since a deleted box turns the QPointer null.
  run_until([&] { return second && second->isVisible(); });
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(answers.size(), 1u);
  second->button(QMessageBox::Cancel)->click();
  run_until([&] { return answers.size() == 2; });
  // Ok and Cancel must be told apart; their exact codes are not checked.
  EXPECT_NE(answers[0], answers[1]);
  EXPECT_FALSE(terminated_at);
}

TEST_F(QtQuitTest, SigtermWhileAnAlertIsOpenAbortsItAndQuitsShortlyAfter) {
  QPointer<QMessageBox> open = alert("open when the signal comes");
  QPointer<QMessageBox> queued = alert("queued behind it");
  queue(open);
  queue(queued);
  run_until([&] { return open->isVisible(); });
  ASSERT_TRUE(open->isVisible());

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  run_until([&] { return terminated_at.has_value(); });
  ASSERT_TRUE(terminated_at);
  // Both report kModalAbort, even the queued one that was never on screen, so its caller is not
  // left waiting for an answer.
  EXPECT_EQ(answers, (std::vector<int>{kModalAbort, kModalAbort}));
  // 45 ms leaves 5 ms of slack under the 50 ms step.
  EXPECT_GE(*terminated_at - first_answer_at, 45ms) << "the quit step looks again after about 0.05 s";
  run_until([&] { return !open && !queued; }, 1s);
  EXPECT_FALSE(open) << "the aborted alert is closed and deleted";
  EXPECT_FALSE(queued) << "the queued alert was never shown and is deleted";
  EXPECT_FALSE(modals.has_modal());
}

TEST_F(QtQuitTest, AlertQueuedAfterTheQuitNeverAppears) {
  // The quit comes first here, so the alert meets a termination already under way and has to be
  // answered without being shown.
  termination.request();
  QPointer<QMessageBox> late = alert("late");
  queue(late);
  run_until([&] { return !answers.empty(); });
  EXPECT_EQ(answers, std::vector<int>{kModalAbort});
  run_until([&] { return !late; }, 1s);
  EXPECT_FALSE(late);
}

// Hosts whose life the test switches by hand; begun counts how often the quit asked them to end.
struct FakeHosts : QuitHosts {
  bool live = true;
  int begun = 0;
  bool any_live() const override { return live; }
  void begin_termination() override { ++begun; }
};

TEST(QtQuit, TheEventLoopEndsOnceTheLastHostHasExited) {
  test::qt_app();
  QtExecutor executor;
  QtModalWindows modals;
  FakeHosts hosts;
  // The closure needs the very AppTermination it is passed to, which does not exist yet; self is
  // filled in right after construction and before request() sets the quit going.
  AppTermination* self = nullptr;
  AppTermination termination(executor, modals, [&] { terminate_qt_application(*self, hosts); });
  self = &termination;

  QObject timers;  // the test's timers end with it
  // Nothing announces the change, so the quit has to find it by asking any_live() again.
  QTimer::singleShot(300, &timers, [&] { hosts.live = false; });  // the host reports `exited`
  QTimer::singleShot(10000, &timers, [] { QCoreApplication::quit(); });  // a safety net for the test only
  termination.request();
  const auto start = Clock::now();
  QCoreApplication::exec();
  const auto took = Clock::now() - start;
  EXPECT_EQ(hosts.begun, 1);
  EXPECT_GE(took, 300ms);
  // 2 s is well below the 10 s net, so the loop ended through the quit itself.
  EXPECT_LT(took, 2s);
}

TEST(QtQuit, WithoutHostsTheEventLoopEndsAtOnce) {
  test::qt_app();
  QtExecutor executor;
  QtModalWindows modals;
  FakeHosts hosts;
  hosts.live = false;
  AppTermination* self = nullptr;
  AppTermination termination(executor, modals, [&] { terminate_qt_application(*self, hosts); });
  self = &termination;
  QObject timers;
  QTimer::singleShot(10000, &timers, [] { QCoreApplication::quit(); });
  termination.request();
  const auto start = Clock::now();
  QCoreApplication::exec();
  EXPECT_LT(Clock::now() - start, 1s);
  // With nothing live, begin_termination() is skipped altogether.
  EXPECT_EQ(hosts.begun, 0);
}

}  // namespace
}  // namespace qvn::app
