// Pictures of what the user sees: the tray's menu, the window that holds it on a desktop without
// a tray, and the settings window with its captions, in Korean and in English. They are written
// to $QVN_SCREENSHOT_DIR when it is set (tests/app/qt/screenshots sets it), else to a temporary
// folder; either way each picture must have been drawn.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "app/qt/menu_view.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/status_item.hpp"
#include "support/fake_supervisor.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two folders in different states, one connected and one reconnecting, so a single picture shows
// both. rootStatus pairs the same paths as connectedFolders with their texts; the connected text
// names just the last part of the path.
HelperState busy_state(const Localizer& texts) {
  HelperState s;
  s.statusText = texts.text("status.idle");
  s.connectedFolders = {"/home/me/웹사이트", "/home/me/api-server"};
  s.rootStatus = {{"/home/me/웹사이트", texts.format("status.connected", {std::string("웹사이트")})},
                  {"/home/me/api-server", texts.text("status.reconnecting")}};
  s.autoApproveCount = 2;
  return s;
}

// The parameter is the language: it selects the texts of the Localizer and ends each picture's
// name, so the runs do not overwrite each other in a shared folder. The settings, secrets,
// keychain, executor and manager() used below come from SupervisorWorld.
class ScreenshotsTest : public ::testing::TestWithParam<const char*>, public test::SupervisorWorld {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }
  ScreenshotsTest() : texts_(std::vector<std::string>{GetParam()}) {
    const char* dir = std::getenv("QVN_SCREENSHOT_DIR");
    out_ = dir != nullptr ? fs::path(dir) : temp_.path();
  }
  void save(QWidget& widget, const std::string& name) {
    // The condition never holds, so this spends the full 300 ms on events and gives layout and
    // painting time to settle; the false it returns means nothing here.
    test::run_until([] { return false; }, 300ms);
    const QPixmap picture = widget.grab();
    // With the name "settings" and the parameter "ko" the file is settings-ko.png.
    const fs::path file = out_ / (name + "-" + GetParam() + ".png");
    // A failed ASSERT leaves only save(), not the test that called it, so the later pictures are
    // still tried.
    ASSERT_FALSE(picture.isNull()) << name;
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
    // A size above 1000 bytes is a rough sign that the picture has content.
    EXPECT_GT(fs::file_size(file), 1000u) << file;
  }

  test::TempDir temp_;
  fs::path out_;
  Localizer texts_;
};

TEST_P(ScreenshotsTest, MenuWindowAndTrayMenu) {
  settings.set("browserEnabled", true);
  StatusItem empty(texts_.text("Quorvane"), false, [](const MenuItem&) {}, [] { return false; });
  // Only the status text is given; the other fields keep their defaults, so no folder is listed.
  empty.show(menu_content(HelperState{texts_.text("status.apiKeyRequired")}, true, texts_), TrayIcon::disconnected);
  save(*empty.window(), "menu-window-empty");
  EXPECT_GE(empty.window()->width(), MenuWindow::kMinimumWidth) << "also after the menu was drawn again";

  StatusItem busy(texts_.text("Quorvane"), false, [](const MenuItem&) {}, [] { return false; });
  busy.show(menu_content(busy_state(texts_), true, texts_), TrayIcon::connected);
  save(*busy.window(), "menu-window-folders");

  QMenu menu;
  fill_menu(menu, menu_content(busy_state(texts_), true, texts_), [](const MenuItem&) {});
  // popup() returns at once, where exec() would block until the menu closed and no picture could
  // be taken.
  menu.popup(QPoint(40, 40));
  save(menu, "tray-menu");
  // The first entry must carry a submenu; the check guards the dereference below.
  QMenu* folder = menu.actions().front()->menu();
  ASSERT_NE(folder, nullptr);
  folder->popup(QPoint(60, 60));
  save(*folder, "tray-menu-folder");
}

TEST_P(ScreenshotsTest, Icons) {
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  for (const QIcon& icon : {tray_icon_image(TrayIcon::disconnected), tray_icon_image(TrayIcon::connected),
                            application_icon()}) {
    // Three icons in two sizes give six labels, all children of row and deleted with it.
    for (const int size : {22, 64}) {
      auto* label = new QLabel(&row);
      label->setPixmap(icon.pixmap(size, size));
      layout->addWidget(label);
    }
  }
  row.show();
  save(row, "icons");
}

TEST_P(ScreenshotsTest, SettingsWindow) {
  settings.set("server", std::string("https://svc.example"));
  SettingsWindow window(std::make_unique<SettingsForm>(SettingsFormDeps{manager(), keychain, executor, {}}), texts_);
  window.show();
  save(window, "settings");
  // Save keeps its place whatever caption shows, above it or beside it.
  const auto save_top = [&] { return window.saveButton()->mapTo(&window, QPoint(0, 0)).y(); };
  // Measured after the first save(), whose event run has laid the window out; each later state is
  // compared with this height.
  const int top = save_top();

  // keyClicks() adds to the text already there, so the field is emptied first.
  window.serverField()->clear();
  QTest::keyClicks(window.serverField(), "http://192.168.0.2:52416");
  // Save is not clicked before this picture: it shows what typing alone brings up.
  save(window, "settings-insecure");
  EXPECT_EQ(save_top(), top) << "settings-insecure";

  window.serverField()->clear();
  QTest::keyClicks(window.serverField(), "ftp://x");
  window.saveButton()->click();
  save(window, "settings-invalid");
  EXPECT_EQ(save_top(), top) << "settings-invalid";

  window.serverField()->clear();
  QTest::keyClicks(window.serverField(), "https://svc.example");
  window.saveButton()->click();
  save(window, "settings-saved");
  EXPECT_EQ(save_top(), top) << "settings-saved";

  // From here the secret store refuses writes as a locked keyring does, so this Save fails on the
  // key.
  secrets.fail_writes(app::kSecretLocked);
  window.keyField()->clear();
  QTest::keyClicks(window.keyField(), "sk-new-key");
  window.saveButton()->click();
  save(window, "settings-key-refused");
  EXPECT_EQ(save_top(), top) << "settings-key-refused";

  // Key writes work again and the settings commit fails instead; Save is clicked without retyping
  // anything.
  secrets.fail_writes(std::nullopt);
  settings.fail_commits("No space left on device");
  window.saveButton()->click();
  save(window, "settings-write-failed");
  EXPECT_EQ(save_top(), top) << "settings-write-failed";
  EXPECT_TRUE(window.writeErrorCaption()->isVisible());
  // A failed write must not be marked as saved.
  EXPECT_FALSE(window.savedMark()->isVisible());
}

TEST_P(ScreenshotsTest, SettingsWindowWhileTheKeyringAsks) {
  // The keyring answers only when the test lets it (an unlock prompt still open).
  std::vector<std::pair<std::function<void()>, std::function<void()>>> held;
  // The runner keeps each job instead of running it; answer() later runs the oldest one, its work
  // first and then its follow-up.
  Keychain slow(secrets, [&](std::function<void()> work, std::function<void()> then) { held.emplace_back(work, then); });
  const auto answer = [&] {
    // The pair leaves the queue before it runs, since then() may add another job to held and so
    // move the vector's elements. held must not be empty here.
    auto [work, then] = std::move(held.front());
    held.erase(held.begin());
    work();
    then();
  };
  SettingsWindow window(std::make_unique<SettingsForm>(SettingsFormDeps{manager(), slow, executor, {}}), texts_);
  window.show();
  EXPECT_TRUE(window.keyField()->text().isEmpty());
  // One answer is enough for the read of the stored key that opening the window queued.
  answer();
  EXPECT_EQ(window.keyField()->text(), "sk-stored") << "filled once the keyring answered";

  // A key the keyring refused; the next Save waits without the old error beside it.
  secrets.fail_writes(app::kSecretLocked);
  window.keyField()->clear();
  QTest::keyClicks(window.keyField(), "sk-refused");
  window.saveButton()->click();
  while (!held.empty()) answer();
  EXPECT_TRUE(window.keyErrorCaption()->isVisible());
  secrets.fail_writes(std::nullopt);

  window.keyField()->clear();
  QTest::keyClicks(window.keyField(), "sk-new-key");
  window.saveButton()->click();
  // save() runs the event loop for 300 ms while the job is still held, so the window is caught
  // waiting.
  save(window, "settings-waiting");
  EXPECT_FALSE(window.keyErrorCaption()->isVisible()) << "a new Save clears the old error";
  EXPECT_TRUE(window.waitingNote()->isVisible());
  // With the button disabled, a second Save cannot be started over the pending one.
  EXPECT_FALSE(window.saveButton()->isEnabled());
  EXPECT_FALSE(window.savedMark()->isVisible());
  while (!held.empty()) answer();
  EXPECT_FALSE(window.waitingNote()->isVisible());
  EXPECT_TRUE(window.saveButton()->isEnabled());
  EXPECT_TRUE(window.savedMark()->isVisible());
  // The stored key is the one from the second Save, not the refused one.
  EXPECT_EQ(secrets.stored(), "sk-new-key");
}

// Each of the four tests runs once per language, which makes eight runs.
INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotsTest, ::testing::Values("ko", "en"));

}  // namespace
}  // namespace qvn::app
