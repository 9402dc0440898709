// The migration's live dependencies inside a private desktop session: the predecessor's settings
// file, its key in the session's keyring, the alerts under Xvfb and the freedesktop trash.
#include "app/qt/live_migration.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/app_identity.hpp"
#include "app/legacy_bundle.hpp"
#include "app/qt/alert_dialog.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/qt_settings_store.hpp"
#include "app/qt/secret_service_store.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;

// The predecessor stored its key under its own identifier; secret-tool stands in for it (it
// stores the item without this application's schema).
void store_predecessor_key(const std::string& key) {
  // printf %s adds no newline, which would otherwise become part of the stored secret. The key
  // stands between single quotes in a shell command, so it must not contain one itself.
  ASSERT_EQ(std::system(("printf %s '" + key +
                         "' | secret-tool store --label='Quorvane Companion' service com.quorvane.companion account api-key")
                            .c_str()),
            0);
}
// Matches under any schema, as secret-tool's item does not carry this application's; a match by
// schema would report it missing even while it is there.
SecretRead predecessor_key() {
  return SecretServiceStore(std::string(LegacyIdentity::kBundleId), "api-key", SecretServiceStore::Match::any_schema)
      .read();
}

// Gives a path in the artefacts folder next to the binaries' folder, creating the folder when
// needed; the file itself is left to the caller.
fs::path artefact(const std::string& name) {
  const fs::path dir = fs::path(QVN_BIN_DIR).parent_path() / "artefacts";
  fs::create_directories(dir);
  return dir / name;
}

// Compares the whole label and gives null when no button has it, so callers assert on the result
// before they click.
QPushButton* button_with(const AlertDialog& alert, const QString& text) {
  for (QPushButton* b : alert.buttons())
    if (b->text() == text) return b;
  return nullptr;
}

class LiveMigrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }
};

TEST_F(LiveMigrationTest, PredecessorKeyIsReadAndDeletedWhoeverStoredIt) {
  SecretServiceStore legacy(std::string(LegacyIdentity::kBundleId), "api-key", SecretServiceStore::Match::any_schema);
  // Same service and account as above, but with the default match, which takes the schema into
  // account.
  SecretServiceStore own_schema_only(std::string(LegacyIdentity::kBundleId), "api-key");
  // The keyring must hold no such item at the start; the removal below leaves it that way again.
  EXPECT_EQ(legacy.read(), SecretRead::not_found());
  store_predecessor_key("qvn_old_1234");
  EXPECT_EQ(legacy.read(), SecretRead::found("qvn_old_1234"));
  EXPECT_EQ(own_schema_only.read(), SecretRead::not_found()) << "stored by another program, under no schema of ours";
  EXPECT_EQ(legacy.remove(), kSecretOk);
  EXPECT_EQ(legacy.read(), SecretRead::not_found());
  // Removing what is already gone is reported as not found and not as success, so a caller can
  // tell the two apart.
  EXPECT_EQ(legacy.remove(), kSecretNotFound);
}

TEST_F(LiveMigrationTest, PredecessorSettingsAreReadFromItsOwnFileWhenItExists) {
  const QString file = legacy_settings_file();
  EXPECT_TRUE(file.endsWith("/Quorvane/com.quorvane.companion.json")) << file.toStdString();
  // A missing file gives no value at all, which differs from a file without known settings. The
  // home folder must therefore not hold this file yet.
  EXPECT_EQ(read_legacy_defaults(file), std::nullopt);
  {
    // The block ends the store's life before the file is read, so the values must have reached the
    // disk by then. fromUtf8 gets a bare pointer, so both constants have to be NUL-terminated.
    QtSettingsStore old(QString::fromUtf8(LegacyIdentity::kOrganisation.data()),
                        QString::fromUtf8(LegacyIdentity::kBundleId.data()));
    old.set("server", std::string("https://old.example"));
    old.set("browserEnabled", true);
    old.set("lastFolders", std::vector<std::string>{"/home/u/one"});
    // Not among the settings that are carried over: it is missing from the expected result below.
    old.set("windowFrame", std::string("0 0 10 10"));
  }
  EXPECT_EQ(read_legacy_defaults(file), (LegacyDefaults{{"server", std::string("https://old.example")},
                                                        {"browserEnabled", true},
                                                        {"lastFolders", std::vector<std::string>{"/home/u/one"}}}));
}

TEST_F(LiveMigrationTest, PredecessorSettingsAreReadOnlyFromASmallRegularFileAndOnlyInTheirKinds) {
  test::TempDir dir;
  const auto path = [&](const char* name) { return QString::fromStdString((dir / name).string()); };

  // A FIFO would block a plain open until a writer comes: it is not read at all.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_legacy_defaults(path("fifo.json")), std::nullopt);

  // A huge (sparse) file is not read into memory.
  {
    std::ofstream huge(dir / "huge.json");
    huge << R"({"server": "https://huge.example"})";
  }
  // 4 << 30 is 4 GiB, more than an int holds, hence the wide type. Growing the file leaves a hole,
  // so the test needs hardly any disk space.
  fs::resize_file(dir / "huge.json", std::uintmax_t{4} << 30);
  EXPECT_EQ(read_legacy_defaults(path("huge.json")), std::nullopt);

  // Values of another kind are skipped, the others taken.
  dir.write("typed.json",
            R"({"server": 12345, "browserEnabled": "yes", "lastFolders": ["/a", 3], "backend": "https://b.example",
                "lastFolder": "/one"})");
  // The number for server and the string for browserEnabled are dropped. lastFolders goes as a
  // whole because of its 3, and is not shortened to "/a". The two proper strings remain.
  EXPECT_EQ(read_legacy_defaults(path("typed.json")),
            (LegacyDefaults{{"backend", std::string("https://b.example")}, {"lastFolder", std::string("/one")}}));
}

TEST_F(LiveMigrationTest, LaunchStepMovesSettingsAndKeyOverAndCleansUp) {
  {
    // The predecessor's state: one setting that the new store will also have, and one that it will
    // not.
    QtSettingsStore old(QString::fromUtf8(LegacyIdentity::kOrganisation.data()),
                        QString::fromUtf8(LegacyIdentity::kBundleId.data()));
    old.set("server", std::string("https://old.example"));
    old.set("browserEnabled", true);
  }
  store_predecessor_key("qvn_old_5678");

  const test::TempDir dir;
  QtSettingsStore settings(QString::fromStdString((dir / "settings.json").string()));
  // Set before the migration, so that the old server meets an existing value and must give way to
  // it, while browserEnabled has nothing in its way.
  settings.set("server", std::string("https://mine.example"));
  // Stored under this application's own identifier, so the new item and the predecessor's can be
  // told apart in the same keyring.
  SecretServiceStore own(std::string(AppIdentity::kBundleId), std::string(AppIdentity::kKeyAccount));
  Keychain keychain(own);
  QtExecutor executor;
  QtModalWindows windows;
  AppTermination termination(executor, windows, [] {});
  const Localizer texts({"en"});
  const MigrationContext context{executor, settings, keychain, termination, texts};

  // Empty until the step reports. The answer comes through a callback while events run, so the
  // wait below looks for a value and not for a particular outcome.
  std::optional<MigrationOutcome> outcome;
  live_migration(context)([&](MigrationOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(test::run_until([&] { return outcome.has_value(); }));

  // This test program runs from no installation, so there is no predecessor beside it to offer.
  EXPECT_EQ(*outcome, MigrationOutcome::proceed());
  EXPECT_EQ(settings.text("server"), "https://mine.example");
  EXPECT_EQ(settings.flag("browserEnabled"), true);
  // The marker that records the migration as carried out.
  EXPECT_EQ(settings.text("migration.v1"), "done");
  EXPECT_EQ(own.read(), SecretRead::found("qvn_old_5678"));
  // The key is read once from the store and once through Keychain, which is the way the
  // application gets it.
  EXPECT_EQ(keychain.load(), "qvn_old_5678");
  EXPECT_EQ(predecessor_key(), SecretRead::not_found()) << "the predecessor's item is gone once the copy is safe";
}

TEST_F(LiveMigrationTest, TrashOfferShowsItsAlertAndMovesTheFolderOnTheFirstButton) {
  // The folder lies under the home directory, so that it should land in the home trash, where the
  // end of the test looks, and not in the trash of another volume.
  const fs::path home = QDir::homePath().toStdString();
  const fs::path install = home / "opt" / "Quorvane Companion.app";
  fs::create_directories(install / "bin");
  QtExecutor executor;
  QtModalWindows windows;
  AppTermination termination(executor, windows, [] {});
  const Localizer texts({"en"});
  // Settings and secrets are kept in memory, since this test concerns only the alert and the
  // folder.
  MemorySettingsStore settings;
  MemorySecretStore secrets;
  Keychain keychain(secrets);
  live_trash_offer({executor, settings, keychain, termination, texts})(install);
  AlertDialog* alert = nullptr;
  ASSERT_TRUE(test::run_until([&] {
    // The offer hands out no pointer to its alert, so it is found as the active modal widget. The
    // cast gives null for no widget or one of another type, and the wait goes on.
    alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
    return alert != nullptr && alert->isVisible();
  }));
  const QString move = QString::fromStdString(texts.text("migration.trash.move"));
  ASSERT_NE(button_with(*alert, QString::fromStdString(texts.text("migration.trash.keep"))), nullptr);
  ASSERT_NE(button_with(*alert, move), nullptr);
  EXPECT_EQ(alert->buttons().front()->text(), move) << "moving is the default";

  // Visible does not yet mean painted, so events run for a moment before the picture is taken.
  test::run_until([] { return false; }, std::chrono::milliseconds(300));
  // Window 0 is the whole screen, cut to the alert's position and its size including the frame, so
  // a title bar would be in the picture too.
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, alert->x(), alert->y(),
                                                                     alert->frameGeometry().width(),
                                                                     alert->frameGeometry().height());
  const fs::path file = artefact("migration-trash-offer.png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
  std::cout << "screenshot: " << file << std::endl;

  button_with(*alert, move)->click();
  ASSERT_TRUE(test::run_until([&] { return !fs::exists(install); }));
  // The freedesktop trash keeps the item itself under files and a record of its origin under info;
  // both must be there for a file manager to restore it.
  const fs::path trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
  EXPECT_TRUE(fs::exists(trash / "Trash" / "files" / "Quorvane Companion.app" / "bin"));
  EXPECT_TRUE(fs::exists(trash / "Trash" / "info" / "Quorvane Companion.app.trashinfo"));
}

TEST_F(LiveMigrationTest, QuitFailedAlertHasOneButtonAndReportsItsDismissal) {
  const Localizer texts({"en"});
  bool dismissed = false;
  show_quit_failed(texts, [&] { dismissed = true; });
  AlertDialog* alert = nullptr;
  ASSERT_TRUE(test::run_until([&] {
    alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
    return alert != nullptr && alert->isVisible();
  }));
  ASSERT_EQ(alert->buttons().size(), 1u);
  // Showing the alert must not count as dismissing it; the callback may run only after the click.
  EXPECT_FALSE(dismissed);
  alert->buttons().front()->click();
  ASSERT_TRUE(test::run_until([&] { return dismissed; }));
}

TEST_F(LiveMigrationTest, AlertButtonsAnswerInOrderAndEscapeAnswersNeither) {
  // 0 and 1 press that button, -1 stands for Escape. Each round has its own dialog and its own
  // empty response, so an earlier answer cannot satisfy a later wait.
  for (const int pressed : {0, 1, -1}) {
    auto* alert = new AlertDialog("Title", "Body <b>not bold</b>", {"First", "Second"});
    std::optional<int> response;
    open_dialog(alert)([&](int r) { response = r; });
    ASSERT_TRUE(test::run_until([&] { return alert->isVisible(); }));
    if (pressed < 0) {
      // QDialog calls reject() when Escape is pressed, so this takes the same way without a key
      // event.
      alert->reject();
    } else {
      alert->buttons()[static_cast<std::size_t>(pressed)]->click();
    }
    ASSERT_TRUE(test::run_until([&] { return response.has_value(); }));
    // A button answers 1000 plus its position, so First gives 1000 and Second 1001, while
    // rejection gives 0 and cannot be mistaken for the first button.
    EXPECT_EQ(*response, pressed < 0 ? 0 : 1000 + pressed);
  }
}

}  // namespace
}  // namespace qvn::app
