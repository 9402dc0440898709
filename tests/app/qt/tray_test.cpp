// The menu model drawn with Qt (the tray's QMenu and the fallback window) and the settings window
// over its form, driven as a user would: typing, clicking, reading what is visible.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/qt/menu_view.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/status_item.hpp"
#include "support/fake_supervisor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using test::Strings;

Strings action_texts(const QMenu& menu) {
  Strings out;
  for (const QAction* a : menu.actions()) {
    if (a->isSeparator()) {
      out.push_back("---");
    } else {
      out.push_back((a->menu() ? "> " : a->isEnabled() ? "" : "# ") + a->text().toStdString());
    }
  }
  return out;
}

HelperState two_folders() {
  HelperState s;
  s.statusText = "Not connected";
  s.connectedFolders = {"/w/R&D", "/w/b"};
  s.rootStatus = {{"/w/b", "Connected: b"}};
  return s;
}

class TrayViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }
  Localizer texts{{"en"}};
  Strings chosen;
  MenuChoice choose = [this](const MenuItem& item) { chosen.push_back(item.title + " " + item.folder); };
};

TEST_F(TrayViewTest, TheMenuIsRedrawnWholeWithPlainTexts) {
  QMenu menu;
  fill_menu(menu, menu_content(two_folders(), false, texts), choose);
  EXPECT_EQ(action_texts(menu), (Strings{"> Folder: R&&D", "> Folder: b", "---", "Add Folder…", "Disconnect All", "---",
                                         "Task History…", "Open the Web Dashboard", "Check for Updates…", "Settings…",
                                         "---", "Quit Quorvane Code"}));
  QMenu* sub = menu.actions()[1]->menu();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(action_texts(*sub), (Strings{"# /w/b", "# Status: Connected: b", "Open in File Manager", "Disconnect"}));
  sub->actions()[3]->trigger();
  EXPECT_EQ(chosen, Strings{"Disconnect /w/b"});

  // Redrawn from another state: nothing of the old menu stays behind.
  fill_menu(menu, menu_content(HelperState{"Not connected"}, false, texts), choose);
  test::run_until([] { return false; }, 50ms);
  EXPECT_EQ(action_texts(menu).front(), "# Status: Not connected");
  EXPECT_TRUE(menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly).empty());
}

TEST_F(TrayViewTest, WithoutATrayTheWindowHoldsTheSameMenu) {
  bool quitting = false;
  StatusItem item("Quorvane", false, choose, [&] { return quitting; });
  ASSERT_FALSE(item.inTray());
  item.show(menu_content(two_folders(), true, texts), TrayIcon::connected);
  MenuWindow* window = item.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Quorvane");
  EXPECT_FALSE(window->windowIcon().isNull()) << "the icons load from the compiled-in SVG";

  std::vector<QPushButton*> folders;
  Strings buttons;
  for (auto* b : window->findChildren<QPushButton*>()) {
    if (b->menu()) {
      folders.push_back(b);
    } else {
      buttons.push_back(b->text().toStdString());
    }
  }
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]->text(), "Folder: R&&D");
  EXPECT_EQ(action_texts(*folders[1]->menu()).front(), "# /w/b");
  EXPECT_EQ(buttons, (Strings{"Add Folder…", "Disconnect All", "Take Over the Browser", "Stop Browser Work",
                              "Task History…", "Open the Web Dashboard", "Check for Updates…", "Settings…",
                              "Quit Quorvane Code"}));
  window->findChildren<QPushButton*>().back()->click();
  EXPECT_EQ(chosen, Strings{"Quit Quorvane Code "});

  // Closing the window keeps it (minimised): the quit item is the way out; the quit closes it.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  quitting = true;
  EXPECT_TRUE(window->close());
  window->show();

  item.show(menu_content(HelperState{"Not connected"}, false, texts), TrayIcon::disconnected);
  test::run_until([&] { return window->findChildren<QPushButton*>().size() == 6; }, 2s);
  const auto labels = window->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), "Status: Not connected");
  EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
}

TEST_F(TrayViewTest, BothTrayIconsAndTheApplicationIconRender) {
  for (const QIcon& icon : {tray_icon_image(TrayIcon::connected), tray_icon_image(TrayIcon::disconnected),
                            application_icon()}) {
    const QImage image = icon.pixmap(32, 32).toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_NE(image.pixelColor(16, 20).alpha(), 0) << "the folder is drawn";
  }
  EXPECT_NE(tray_icon_image(TrayIcon::connected).pixmap(32, 32).toImage(),
            tray_icon_image(TrayIcon::disconnected).pixmap(32, 32).toImage());
}

class SettingsWindowTest : public ::testing::Test, public test::SupervisorWorld {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }
  SettingsWindowTest() { settings.set("server", std::string("https://svc.example")); }
  SettingsWindow& window() {
    if (!window_) {
      auto form = std::make_unique<SettingsForm>(SettingsFormDeps{manager(), keychain, executor, {}});
      window_ = std::make_unique<SettingsWindow>(std::move(form), texts);
      window_->show();
    }
    return *window_;
  }
  void type_server(const QString& text) {
    window().serverField()->clear();
    QTest::keyClicks(window().serverField(), text);
  }
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(SettingsWindowTest, TheKeyIsHiddenAndTheCaptionsFollowTheTypedAddress) {
  EXPECT_EQ(window().keyField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(window().keyField()->text(), "sk-stored");
  EXPECT_EQ(window().serverField()->placeholderText(), "http://localhost:52416");
  EXPECT_FALSE(window().insecureCaption()->isVisible());
  type_server("http://192.168.0.2:52416");
  EXPECT_TRUE(window().insecureCaption()->isVisible()) << "before any Save";
  type_server("http://localhost:52416");
  EXPECT_FALSE(window().insecureCaption()->isVisible());

  type_server("ftp://x");
  window().saveButton()->click();
  EXPECT_TRUE(window().invalidCaption()->isVisible());
  EXPECT_FALSE(window().insecureCaption()->isVisible());
  EXPECT_FALSE(window().savedMark()->isVisible());
  EXPECT_EQ(settings.text("server"), "https://svc.example");
}

TEST_F(SettingsWindowTest, SaveShowsTheNormalAddressAndTheMarkForTwoSeconds) {
  type_server("  https://10.0.0.5:8443/x  ");
  window().browserSwitch()->click();
  window().saveButton()->click();
  EXPECT_EQ(window().serverField()->text(), "https://10.0.0.5:8443");
  EXPECT_EQ(settings.text("server"), "https://10.0.0.5:8443");
  EXPECT_TRUE(manager().browserEnabled());
  EXPECT_TRUE(window().savedMark()->isVisible());
  EXPECT_FALSE(window().keyErrorCaption()->isVisible());
  executor.advance(2s);
  EXPECT_FALSE(window().savedMark()->isVisible());
}

TEST_F(SettingsWindowTest, AKeyTheKeyringRefusesShowsTheErrorNotTheMark) {
  secrets.fail_writes(app::kSecretLocked);
  window().keyField()->clear();
  QTest::keyClicks(window().keyField(), "sk-new");
  window().saveButton()->click();
  EXPECT_TRUE(window().keyErrorCaption()->isVisible());
  EXPECT_FALSE(window().savedMark()->isVisible());
  EXPECT_EQ(window().keyField()->text(), "sk-new") << "the field keeps what was typed";
}

}  // namespace
}  // namespace qvn::app
