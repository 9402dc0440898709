// The updater on Qt inside a private desktop session: the question as the user sees it, and the
// whole installation from a click on Install, with the requests and checks on worker threads,
// against python's http.server on 127.0.0.1.
#include "app/qt/live_updater.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include <filesystem>
#include <iostream>
#include <thread>

#include "app/qt/alert_dialog.hpp"
#include "app/qt/qt_app.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_run.hpp"
#include "app/update_manifest.hpp"
#include "app/update_script.hpp"
#include "app/update_verify.hpp"
#include "support/child_process.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "qk-5e1b-live-updater";

// Reports live hosts until it is told to end them. That live is false at the end of the test shows
// that the installation went through begin_termination() before quitting.
class StoppingHosts : public QuitHosts {
 public:
  bool any_live() const override { return live; }
  void begin_termination() override { live = false; }
  bool live = true;
};

TEST(LiveUpdater, TheQuestionInstallsTheSignedImageAndTheNewVersionStartsWithTheKey) {
  test::qt_app();
  test::TempDir tmp;
  // The space in the name is carried into the install path, so the update script has to quote its
  // paths correctly.
  const fs::path app = tmp / "opt/Quorvane Code.app";
  const fs::path record = tmp / "record";
  const fs::path handoff = tmp / "support/key-handoff";
  // The installed copy, and the image's new one that records its start and the handed-over key.
  const std::string launched = shell_word((record / "launched").string());
  // If the old copy were started again it would add "old" to the record, so the exact comparison
  // at the end also shows that it was not.
  fs::permissions(tmp.write(app / "bin/qvn-companion", "#!/bin/bash\necho old >>" + launched + "\n"), fs::perms::owner_all);
  // The key is read only if the handoff is a named pipe, and it is written before "new" is
  // recorded. Once the launched file has content, the key file is therefore complete. The version
  // goes last, to the file named by QVN_UPDATE_MARK.
  fs::permissions(tmp.write("src/Quorvane Code.app/bin/qvn-companion",
                            "#!/bin/bash\nif [ -p " + shell_word(handoff.string()) + " ]; then cat " +
                                shell_word(handoff.string()) + " >" + shell_word((record / "key").string()) +
                                "; fi\necho new >>" + launched + "\necho 1.4.0 >\"$QVN_UPDATE_MARK\"\n"),
                  fs::perms::owner_all);
  fs::create_directories(record);
  // The folders under srv mirror the paths of the requests, as the server simply serves files.
  const fs::path image = tmp / "srv/api/desktop/download/Quorvane-Code-1.4.0.tar.gz";
  fs::create_directories(image.parent_path());
  // -C makes the bundle folder the top entry of the archive, without the temporary path above it.
  ASSERT_EQ(test::run_program({"tar", "-czf", image.string(), "-C", (tmp / "src").string(), "Quorvane Code.app"}), 0);
  const test::SigningKey publisher;
  const std::string sha = *update_verify::sha256_hex(image);
  const UpdateManifest manifest{std::string(kReleaseMember), "1.4.0", image.filename().string(), fs::file_size(image), sha};
  // The inner write returns the manifest's path, and that very file is signed. The signature
  // covers the image through the size and hash in the manifest, so the image must not change after
  // this.
  tmp.write(image.string() + ".manifest.sig", publisher.sign(tmp.write(image.string() + ".manifest", manifest.text())));
  tmp.write("srv/api/desktop/latest", R"({"data":{")" + std::string(kReleaseMember) +
                                      R"(":{"version":"1.4.0","file":"Quorvane-Code-1.4.0.tar.gz","sha256":")" + sha +
                                      R"("}}})");
  const test::UpdateServer server(tmp / "srv");

  QtExecutor executor;
  QtModalWindows windows;
  test::ChildProcess old({"sleep", "60"});  // the quitting application, which the script waits for
  bool quit = false;
  AppTermination termination(executor, windows, [&] {
    quit = true;
    (void)old.stop(SIGTERM, 5s);
  });
  StoppingHosts hosts;
  MemorySecretStore secrets;
  Keychain keychain(secrets);
  ASSERT_TRUE(keychain.save(kKey));
  const Localizer texts({"en"});
  // Starts from the live dependencies and replaces what ties them to a real installation: version,
  // paths, key, process and environment. All of this has to happen before deps is moved into the
  // updater.
  UpdaterDeps deps = live_updater_dependencies({executor, termination, hosts, [] {}, keychain, texts});
  // Lower than the 1.4.0 on offer, so the update counts as newer.
  deps.currentVersion = "1.3.2";
  deps.bundle = app;
  deps.update_folder = tmp / "support/updates";
  deps.public_key = publisher.public_key();
  deps.key_handoff = handoff;
  deps.process_id = old.pid();
  // Every variable reads as unset, so the environment of the test run cannot change the outcome.
  deps.environment = [](const std::string&) { return std::nullopt; };
  Updater updater(std::move(deps));

  updater.check(server.address(), true);
  AlertDialog* alert = nullptr;
  ASSERT_TRUE(test::run_until([&] {
    alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
    return alert != nullptr && alert->isVisible();
  }));
  ASSERT_EQ(alert->buttons().size(), 2U);
  EXPECT_EQ(alert->buttons()[0]->text(), "Install");
  EXPECT_EQ(alert->buttons()[1]->text(), "Later");
  test::run_until([] { return false; }, 300ms);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, alert->x(), alert->y(),
                                                                     alert->frameGeometry().width(),
                                                                     alert->frameGeometry().height());
  const fs::path file = test::artefact("update-question.png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
  std::cout << "screenshot: " << file << std::endl;

  alert->buttons()[0]->click();
  // Download and checks run on worker threads and come before quitting, hence the longer limit.
  ASSERT_TRUE(test::run_until([&] { return quit; }, 20s));
  EXPECT_FALSE(hosts.live);
  EXPECT_FALSE(updater.checking());
  // The script starts the new version as a separate process, so its record can only be polled for.
  ASSERT_TRUE(test::run_until([&] { return !tmp.read(record / "launched").empty(); }, 20s));
  EXPECT_EQ(tmp.read(record / "launched"), "new\n");
  EXPECT_EQ(tmp.read(record / "key"), kKey);
  // Waited for, since the script may still be tidying up after the new version has recorded its
  // start.
  EXPECT_TRUE(test::run_until([&] { return !fs::exists(tmp / "support/updates/Quorvane-Code-1.4.0.tar.gz"); }, 20s));
  EXPECT_FALSE(fs::exists(app.string() + ".new"));
}

}  // namespace
}  // namespace qvn::app
