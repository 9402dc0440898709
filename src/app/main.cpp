// qvn-companion: the tray application. Before Qt or any thread starts, updates that an
// interruption left half done are finished or undone, then the process set-up takes the
// development key out of the environment and routes SIGTERM and SIGINT to the quit coordination.
//
//   qvn-companion [--version]     --version prints the version and ends
#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_identity.hpp"
#include "app/process_setup.hpp"
#include "app/qt/companion.hpp"
#include "app/qt/live_updater.hpp"
#include "app/qt/menu_view.hpp"
#include "app/qt/qt_url_opener.hpp"
#include "app/qt/tasks_window.hpp"
#include "app/task_api_worker.hpp"
#include "app/tasks_model.hpp"

namespace {

using namespace qvn::app;

// For a version started by an update: writes its start mark once it is up (its launch through,
// and the host it started for the folders holding the instance lock and reporting on them).
// Until then, and for the health period after, the update keeps the previous version to put back.
void report_when_up(const std::filesystem::path& mark, HelperManager& helper, Keychain& keychain,
                    std::function<void(const std::string&)>& launch_done) {
  auto progress = std::make_shared<updater_process::StartProgress>();
  auto written = std::make_shared<bool>(false);
  const auto check = [&helper, progress, written, mark] {
    const HelperState& state = helper.state();
    progress->host_running = helper.host_running();
    progress->instance_blocked = state.instanceBlocked;
    progress->folders_reported = !state.connectedFolders.empty() || !state.rootStatus.empty();
    if (*written || !updater_process::is_up(*progress)) return;
    *written = true;
    updater_process::report_started(mark, AppIdentity::version());
  };
  helper.observe(check);
  // The launch ends with its update check; the folders that need a host have asked for one once
  // the stored key is known.
  launch_done = [&keychain, progress, check, next = std::move(launch_done)](const std::string& server) {
    if (next) next(server);
    progress->launched = true;
    keychain.load([progress, check](const std::optional<std::string>&) {
      progress->key_known = true;
      check();
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", std::string(AppIdentity::version()).c_str());
    return 0;
  }
  // Started by an update: the mark to write once this version is up. Any other start first
  // finishes or undoes what an interrupted update left (and may run the version it put back).
  const auto start_mark = updater_process::take_start_mark();
  if (!start_mark) updater_process::finish_earlier_updates(argv);
  ProcessSetup::apply();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvane Code");
  QApplication::setDesktopFileName("quorvane-code");
  QApplication::setWindowIcon(application_icon());
  Companion companion;

  // The task history: its model fetches on a worker thread of its own; the menu opens its window.
  QtUrlOpener opener;
  TasksModel tasks({std::make_shared<TaskApiClient>(companion.executor()),
                    [&] { return companion.helper().currentApiKey(); },
                    [&] { return companion.helper().serverAddress(); }});
  TasksWindow tasksWindow({tasks, companion.texts(), companion.settings(), opener,
                           [&](const std::string& id) { return companion.helper().taskUrl(id); }});
  auto& hooks = companion.hooks();
  hooks.openTasks = [&](std::function<void()> openSettings) { tasksWindow.show(std::move(openSettings)); };
  hooks.tasksChanged = [&] { tasks.refreshIfVisible(); };
  hooks.sessionChanged = [&] { tasks.sessionChanged(); };

  // The updater: the launch's check and the menu's.
  HelperManager& helper = companion.helper();
  Updater updater(live_updater_dependencies({companion.executor(), companion.termination(), helper,
                                             [&helper] {
                                               helper.set_terminating(false);
                                               helper.restartHelper();
                                             },
                                             companion.keychain(), companion.texts()}));
  hooks.scheduleUpdateCheck = [&](const std::string& server) { updater.scheduleStartupCheck(server); };
  hooks.checkUpdates = [&](const std::string& server) { updater.check(server, true); };
  if (start_mark) report_when_up(*start_mark, helper, companion.keychain(), hooks.scheduleUpdateCheck);

  companion.start();
  const int code = QApplication::exec();
  companion.hooks() = {};  // the task history and the updater end before the companion
  return code;
}
