// The menu model drawn with Qt (the tray's QMenu and the fallback window) and the settings window
// over its form, driven as a user would: typing, clicking, reading what is visible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/qt/menu_view.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/status_item.hpp"
#include "support/fake_supervisor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using test::Strings;

// Flattens one level of a menu into strings, in order: a separator gives "---", an entry with a
// submenu gets "> ", a disabled entry "# ", and an enabled one no prefix. Submenus are not
// descended into, so a test calls this again on the submenu it wants.
Strings action_texts(const QMenu& menu) {
  Strings out;
  for (const QAction* a : menu.actions()) {
    if (a->isSeparator()) {
      out.push_back("---");
    } else {
      // The submenu check comes first, so a disabled folder entry would still read "> ". The text
      // is Qt's raw one, in which a literal ampersand is doubled: "R&D" reads "R&&D".
      out.push_back((a->menu() ? "> " : a->isEnabled() ? "" : "# ") + a->text().toStdString());
    }
  }
  return out;
}

// One folder name holds an ampersand, which Qt would take for a shortcut marker if left single.
// Only /w/b has a status of its own.
HelperState two_folders() {
  HelperState s;
  s.statusText = "Not connected";
  s.connectedFolders = {"/w/R&D", "/w/b"};
  s.rootStatus = {{"/w/b", "Connected: b"}};
  return s;
}

class TrayViewTest : public ::testing::Test {
 protected:
  // Runs before the first fixture is built, because Qt needs its application object before any
  // widget.
  static void SetUpTestSuite() { test::qt_app(); }
  Localizer texts{{"en"}};
  Strings chosen;
  // Title and folder are joined by a space even when the folder is empty, so a choice without one
  // is recorded with a trailing space, as in "Quit Quorvane Code ".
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
  // Index 3 is "Disconnect"; its folder reaches the callback although the entry's text does not
  // show it.
  sub->actions()[3]->trigger();
  EXPECT_EQ(chosen, Strings{"Disconnect /w/b"});

  // Redrawn from another state: nothing of the old menu stays behind.
  fill_menu(menu, menu_content(HelperState{"Not connected"}, false, texts), choose);
  // The condition is never true, so this waits out the 50 ms, giving deferred deletions time to
  // happen before the children are counted.
  test::run_until([] { return false; }, 50ms);
  EXPECT_EQ(action_texts(menu).front(), "# Status: Not connected");
  // The list of actions would not reveal a submenu that lost its entry but still belongs to the
  // menu, so the child objects are checked too.
  EXPECT_TRUE(menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly).empty());
}

TEST_F(TrayViewTest, WithoutATrayTheWindowHoldsTheSameMenu) {
  bool quitting = false;
  // The lambda reads the local by reference, so setting it later changes how the same window
  // answers a close.
  StatusItem item("Quorvane", false, choose, [&] { return quitting; });
  ASSERT_FALSE(item.inTray());
  // Passing true here is what brings in the two browser entries, which the menu of the previous
  // test lacks.
  item.show(menu_content(two_folders(), true, texts), TrayIcon::connected);
  MenuWindow* window = item.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Quorvane");
  EXPECT_FALSE(window->windowIcon().isNull()) << "the icons load from the compiled-in SVG";

  std::vector<QPushButton*> folders;
  Strings buttons;
  // Folders are the buttons that carry a menu; the rest act directly and are compared by text.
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
  // The pointer is used again after this successful close, so closing must hide the window and not
  // delete it.
  EXPECT_TRUE(window->close());
  window->show();

  item.show(menu_content(HelperState{"Not connected"}, false, texts), TrayIcon::disconnected);
  // The first menu made 2 folder buttons and 9 plain ones, so the count has to fall from 11 to 6
  // before the labels are read.
  test::run_until([&] { return window->findChildren<QPushButton*>().size() == 6; }, 2s);
  const auto labels = window->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), "Status: Not connected");
  // With plain text, markup inside a status would be shown literally and not interpreted.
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
  // The address is stored before the first call of window(), so the form is built over it.
  SettingsWindowTest() { settings.set("server", std::string("https://svc.example")); }
  // Builds and shows the window on first use, so a test can prepare its fakes first. After window_
  // is reset, the next call builds a new one.
  SettingsWindow& window() {
    if (!window_) {
      auto form = std::make_unique<SettingsForm>(SettingsFormDeps{manager(), keychain, executor, {}});
      window_ = std::make_unique<SettingsWindow>(std::move(form), texts);
      window_->show();
    }
    return *window_;
  }
  // Sends one key event per character, so the window reacts as it does to typing, not to a text
  // set from code.
  void type_server(const QString& text) {
    window().serverField()->clear();
    QTest::keyClicks(window().serverField(), text);
  }
  // Declared in the derived class, so it is destroyed before the SupervisorWorld base whose
  // objects the form was given.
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
  // The refused save left the stored address as the constructor set it.
  EXPECT_EQ(settings.text("server"), "https://svc.example");
}

TEST_F(SettingsWindowTest, SaveShowsTheNormalAddressAndTheMarkForTwoSeconds) {
  type_server("  https://10.0.0.5:8443/x  ");
  window().browserSwitch()->click();
  window().saveButton()->click();
  // Saving drops the surrounding spaces and the path "/x" but keeps the port, and the field shows
  // the same form that is stored.
  EXPECT_EQ(window().serverField()->text(), "https://10.0.0.5:8443");
  EXPECT_EQ(settings.text("server"), "https://10.0.0.5:8443");
  EXPECT_TRUE(manager().browserEnabled());
  EXPECT_TRUE(window().savedMark()->isVisible());
  EXPECT_FALSE(window().keyErrorCaption()->isVisible());
  executor.advance(2s);
  EXPECT_FALSE(window().savedMark()->isVisible());
}

TEST_F(SettingsWindowTest, AKeyTheKeyringRefusesShowsTheErrorNotTheMark) {
  // Set before the save, so the write of the new key is the one refused.
  secrets.fail_writes(app::kSecretLocked);
  window().keyField()->clear();
  QTest::keyClicks(window().keyField(), "sk-new");
  window().saveButton()->click();
  EXPECT_TRUE(window().keyErrorCaption()->isVisible());
  EXPECT_FALSE(window().savedMark()->isVisible());
  EXPECT_EQ(window().keyField()->text(), "sk-new") << "the field keeps what was typed";
}

// WCAG's contrast ratio of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    // Undoes the sRGB gamma, with a linear piece near black, because luminance is weighted over
    // linear light.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // Lighter over darker, so the argument order does not matter: black and white give 1.05 / 0.05 =
  // 21, equal colours 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast between the label's drawn text and the window's background behind it.
double ink_contrast(QWidget& window, const QLabel& label) {
  // Grabs the label's area from the window, not the label alone, so the pixels include the
  // background really painted behind it.
  const QImage image = window.grab(QRect(label.mapTo(&window, QPoint(0, 0)), label.size())).toImage();
  const QColor background = window.palette().color(QPalette::Window);
  // Starts at the lowest possible ratio, so a label that draws nothing yields 1 and fails the 4.5
  // limit.
  double best = 1;
  for (int y = 0; y < image.height(); ++y) {
    // Smoothed glyph edges blend into the background; the maximum picks the pixels nearest the
    // full text colour.
    for (int x = 0; x < image.width(); ++x) best = std::max(best, contrast(image.pixelColor(x, y), background));
  }
  return best;
}

TEST_F(SettingsWindowTest, TheMarksAreReadableInALightAndADarkTheme) {
  const QPalette original = QApplication::palette();
  for (const QColor ground : {QColor(0xef, 0xef, 0xef), QColor(0xff, 0xff, 0xff), QColor(0x2b, 0x2b, 0x2b),
                                  QColor(0x1e, 0x1e, 0x1e)}) {
    QPalette theme(QColor(0x80, 0x80, 0x80), ground);
    // Text colour follows the ground: 0x2b is about 0.17 light and gets white, 0xef about 0.94 and
    // gets black.
    theme.setColor(QPalette::WindowText, ground.lightnessF() < 0.5 ? Qt::white : Qt::black);
    QApplication::setPalette(theme);
    // Drops the window of the previous ground, so the next window() call builds one under the new
    // palette.
    window_.reset();
    for (QLabel* mark : {window().savedMark(), window().invalidCaption(), window().insecureCaption(),
                         window().keyErrorCaption()}) {
      // Shown directly, without causing the state each one reports, since a hidden label is not
      // painted into the grab.
      mark->show();
      // 4.5 is WCAG's AA minimum for text of normal size.
      EXPECT_GE(ink_contrast(window(), *mark), 4.5) << mark->text().toStdString() << " on "
                                                    << ground.name().toStdString();
    }
    // The colour name starts with "#", which mid(1) cuts off: "#efefef" gives
    // settings-marks-efefef.png.
    const auto file = test::artefact("settings-marks-" + ground.name().mid(1).toStdString() + ".png");
    ASSERT_TRUE(window().grab().save(QString::fromStdString(file.string())));
  }
  window_.reset();
  QApplication::setPalette(original);
}

}  // namespace
}  // namespace qvn::app
