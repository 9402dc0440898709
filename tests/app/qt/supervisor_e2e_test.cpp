// The supervisor with a real host, started through the library against the fake bridge service:
// folders connect, a command's confirmation is shown as the real dialog and answered through it,
// and the host's end reaches the supervisor through the relay.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include <QMenu>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/helper_manager.hpp"
#include "app/helper_services.hpp"
#include "app/qt/confirm_dialog.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modal_presenter.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/menu_view.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_translations.hpp"
#include "app/menu_content.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/x_display.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The secret store and the fake bridge are given this same key, so the host presents the one the
// bridge was set up with.
constexpr const char* kKey = "sk-supervisor-e2e";

struct NoNotifications : Notifier {
  void post(const Notification& n) override { posted.push_back(n); }
  void remove(const std::string&) override {}
  std::vector<Notification> posted;
};

struct NoBrowser : UrlOpener {
  void open(const std::string&) override {}
};

class SupervisorE2eTest : public ::testing::Test {
 protected:
  // Runs before the first fixture is constructed, because the fixture's members already include Qt
  // objects.
  static void SetUpTestSuite() { test::qt_app(); }

  // By the time this body runs all members exist, manager included. The folder, key and server
  // address are thus filled in after the manager is built but before a test calls connect.
  SupervisorE2eTest() {
    fs::create_directories(folder);
    secrets.set_stored(std::string(kKey));
    settings.set("server", bridge.http_url());
  }

  // Called from the initializer of manager, so everything named here has to be declared above that
  // member.
  HelperDeps deps() {
    return HelperDeps{executor,
                      termination,
                      settings,
                      keychain,
                      texts,
                      presenter,
                      notifier,
                      opener,
                      helper_services::bridge_host_starter(),
                      std::nullopt,
                      helper_services::environment_value,
                      helper_services::real_path,
                      helper_services::resolve_web_url,
                      helper_services::run_on_worker_thread,
                      {},
                      error_words};
  }

  // Gives null if no confirmation becomes the active modal widget within 30 s; callers assert on
  // that before touching the dialog.
  ConfirmDialog* wait_for_dialog() {
    test::run_until([] { return qobject_cast<ConfirmDialog*>(QApplication::activeModalWidget()) != nullptr; }, 30s);
    return qobject_cast<ConfirmDialog*>(QApplication::activeModalWidget());
  }

  // n counts the results of the whole test from 1: wait_result(2) waits until two frames have
  // arrived and returns the one at index 1. On a timeout it returns nothing.
  std::optional<json> wait_result(std::size_t n) {
    test::run_until([&] { return bridge.frames_of("bridge_result").size() >= n; }, 60s);
    const auto results = bridge.frames_of("bridge_result");
    if (results.size() < n) return std::nullopt;
    return results[n - 1]["result"];
  }

  // Declared ahead of manager, so the environment is already set when the manager is built and
  // stays so until it has been destroyed.
  test::ScopedEnv no_dev_key{"QVN_COMPANION_API_KEY", std::nullopt};
  test::ScopedEnv no_folder{"QVN_COMPANION_FOLDER", std::nullopt};
  test::ScopedEnv no_lock_wait{"QVN_HELPER_LOCK_WAIT_MS", "0"};
  test::TempDir work;
  const fs::path folder = work / "project";
  test::FakeBridge bridge{std::string(kKey)};
  QtExecutor executor;
  QtModalWindows windows;
  AppTermination termination{executor, windows, [] {}};
  MemorySettingsStore settings;
  MemorySecretStore secrets;
  Keychain keychain{secrets};
  Localizer texts{{"en"}};
  QtModalPresenter presenter;
  NoNotifications notifier;
  NoBrowser opener;
  // Keep this last: its initializer passes on the members above, and being destroyed first it does
  // not outlive them.
  HelperManager manager{deps()};
};

TEST_F(SupervisorE2eTest, FoldersConnectAndAConfirmationIsAnsweredThroughTheDialog) {
  const std::string path = folder.string();
  manager.connect(path);
  ASSERT_TRUE(test::run_until([&] {
    // count() comes before at() because the status entry may not exist yet while the wait polls,
    // and at() would throw. The expected text uses the last part of the path, project.
    const auto& s = manager.state();
    return s.connectedFolders == std::vector<std::string>{path} && s.rootStatus.count(path) &&
           s.rootStatus.at(path) == texts.format("status.connected", {std::string("project")});
  }, 30s)) << manager.state().statusText;
  EXPECT_EQ(manager.state().resolvedWebUrl, bridge.http_url()) << "from the host's endpoints";
  EXPECT_EQ(manager.lastFolders(), std::vector<std::string>{path});
  ASSERT_TRUE(bridge.wait_hello(0));

  // A command of a task: the dialog offers run-all; the user takes it.
  bridge.send_exec({{"reqId", "x-1"}, {"kind", "exec"}, {"command", "echo ran"}, {"taskId", "task-1"}});
  ConfirmDialog* dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->commandBox()->toPlainText(), "echo ran");
  QPushButton* run_all = nullptr;
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == QString::fromStdString(texts.text("confirm.runAll"))) run_all = b;
  ASSERT_NE(run_all, nullptr);
  run_all->click();
  const auto ran = wait_result(1);
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["stdout"], "ran\n") << *ran;
  // Taking run-all has approved task-1 for later commands, which the state counts as one. The next
  // command carries no taskId and so must still open a dialog.
  EXPECT_TRUE(test::run_until([&] { return manager.state().autoApproveCount == 1; }));

  // A command without a task, refused with Escape.
  bridge.send_exec({{"reqId", "x-2"}, {"kind", "exec"}, {"command", "touch refused.txt"}});
  dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Sent straight to the dialog, so the test does not depend on which window has the keyboard
  // focus.
  QApplication::sendEvent(dialog, &escape);
  const auto refused = wait_result(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false) << *refused;
  // Checked after the refusal has come back, so a command that was run by mistake would have had
  // its chance to create the file.
  EXPECT_FALSE(fs::exists(folder / "refused.txt"));

  // The folder goes, then the host; its `exited` arrives through the relay.
  manager.disconnect(path);
  // Forgetting the folder shows at once, whereas the approval count is waited for on the next
  // line.
  EXPECT_TRUE(manager.lastFolders().empty());
  ASSERT_TRUE(test::run_until([&] { return manager.state().autoApproveCount == 0; }));
  manager.stopHelper();
  ASSERT_TRUE(test::run_until([&] { return manager.liveGenerations().empty(); }, 30s));
  EXPECT_FALSE(manager.host_running());
}

// A remembered folder that has gone, under a path of 140 characters: the real host names it in its
// event, the menu says why in the system's words and offers to forget it, and neither the menu
// nor the folder's submenu grows wider than about 480 px.
TEST_F(SupervisorE2eTest, AMissingRememberedFolderIsNamedWithItsReasonInAMenuOfBoundedWidth) {
  // Each round adds 26 characters until there are at least 140, and resize cuts the rest: a start
  // of 40 grows to 144 and ends at 140. The directory is never created.
  std::string gone = (work / "clients").string();
  while (gone.size() < 140) gone += "/a-rather-long-folder-name";
  gone.resize(140);
  ASSERT_FALSE(fs::exists(gone));
  // One missing and one existing folder are remembered together; the waits below show that the
  // missing one does not keep the other from connecting.
  manager.set_last_folders({gone, folder.string()});
  manager.reconnectIfPossible();
  ASSERT_TRUE(test::run_until([&] { return manager.state().unopenedFolders.contains(gone); }, 30s))
      << manager.state().statusText;
  ASSERT_TRUE(test::run_until([&] { return !manager.state().connectedFolders.empty(); }, 30s));

  const Menu items = menu_content(manager.state(), false, texts);
  const auto entry = std::find_if(items.begin(), items.end(), [&](const MenuItem& i) { return i.folder == gone; });
  ASSERT_NE(entry, items.end());
  ASSERT_EQ(entry->children.size(), 3u);
  // The expected words come from the same error_words function that the manager was given, so the
  // check does not depend on the system's wording.
  EXPECT_EQ(entry->children[1].title,
            texts.format("menu.status", {texts.format("status.folderOpenFailed", {error_words(ENOENT)})}));
  EXPECT_EQ(entry->children[1].title.find("ENOENT"), std::string::npos) << "words, not an error line";
  EXPECT_EQ(entry->children[2].title, texts.text("menu.forgetFolder"));

  QMenu menu;
  fill_menu(menu, items, [](const MenuItem&) {});
  menu.popup(QPoint(20, 20));
  ASSERT_TRUE(test::run_until([&] { return menu.isVisible(); }));
  // The position in the item list is used as the position in the QMenu, which requires fill_menu
  // to add one action per item in the same order.
  menu.setActiveAction(menu.actions().at(static_cast<int>(entry - items.begin())));
  QMenu* folder_menu = menu.actions().at(static_cast<int>(entry - items.begin()))->menu();
  ASSERT_NE(folder_menu, nullptr);
  // popup returns at once instead of running the menu's own loop, and placing the submenu at the
  // menu's right edge leaves both visible in the screenshot.
  folder_menu->popup(QPoint(menu.x() + menu.width(), 20));
  ASSERT_TRUE(test::run_until([&] { return folder_menu->isVisible(); }));
  // The condition is never true, so this simply lets 300 ms pass before the widths are measured
  // and the picture is taken.
  test::run_until([] { return false; }, 300ms);
  EXPECT_LE(menu.width(), 480);
  EXPECT_LE(folder_menu->width(), 480);
  EXPECT_EQ(folder_menu->actions().at(0)->toolTip().toStdString(), gone) << "the whole path, where it was cut";
  const fs::path file = test::artefact("menu-missing-folder.png");
  ASSERT_TRUE(test::x_screenshot(file));
  std::cout << "screenshot: " << file << std::endl;

  manager.stopHelper();
  ASSERT_TRUE(test::run_until([&] { return manager.liveGenerations().empty(); }, 30s));
}

}  // namespace
}  // namespace qvn::app
