// qvn-companion: the tray application. The process set-up comes first, before Qt or any thread
// starts: it takes the development key out of the environment and routes SIGTERM and SIGINT to
// the quit coordination.
#include <QApplication>
#include <QTimer>

#include <memory>

#include "app/app_identity.hpp"
#include "app/process_setup.hpp"
#include "app/qt/companion.hpp"
#include "app/qt/live_updater.hpp"
#include "app/qt/menu_view.hpp"
#include "app/qt/qt_url_opener.hpp"
#include "app/qt/tasks_window.hpp"
#include "app/task_api_worker.hpp"
#include "app/tasks_model.hpp"

int main(int argc, char** argv) {
  using namespace qvn::app;
  ProcessSetup::apply();
  // Started by an update: the mark that says this version is up, written after the first turn of
  // the event loop (until then the update keeps the previous version to put back).
  const auto start_mark = updater_process::take_start_mark();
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

  companion.start();
  if (start_mark) {
    QTimer::singleShot(0, [mark = *start_mark] { updater_process::report_started(mark, AppIdentity::version()); });
  }
  const int code = QApplication::exec();
  companion.hooks() = {};  // the task history and the updater end before the companion
  return code;
}
