#pragma once
// The whole application on Qt: the supervisor with its real services (the library's host, the
// keyring, the settings file, desktop notifications, the browser), the quit coordination with
// SIGTERM and SIGINT, the tray (or its window) redrawn from the menu model, the settings window,
// and the launch sequence with the migration from the predecessor.
//
// Parts that come with other windows and services plug in through `hooks()` before `start()`:
// an empty hook does nothing.

#include <QPointer>
#include <QTranslator>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_termination.hpp"
#include "app/helper_manager.hpp"
#include "app/host_event_relay.hpp"
#include "app/keychain.hpp"
#include "app/l10n.hpp"
#include "app/menu_content.hpp"
#include "app/qt/dbus_notifier.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_modal_presenter.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/qt_settings_store.hpp"
#include "app/qt/qt_url_opener.hpp"
#include "app/qt/secret_service_store.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/signal_watch.hpp"
#include "app/qt/status_item.hpp"
#include "app/qt/tray_host.hpp"
#include "app/serial_worker.hpp"

namespace qvn::app {

struct CompanionHooks {
  // The update check at launch, and the menu's interactive one, against the server address.
  std::function<void(const std::string& server)> scheduleUpdateCheck;
  std::function<void(const std::string& server)> checkUpdates;
  // The task history window; it is given the action that opens the settings.
  std::function<void(std::function<void()> openSettings)> openTasks;
  // A task ended or waits for approval: an open task window reloads.
  std::function<void()> tasksChanged;
  // The server or the key changed in the settings: the task history starts a new session.
  std::function<void()> sessionChanged;
};

class Companion {
 public:
  // Needs a QApplication; `ProcessSetup::apply()` must have run.
  Companion();
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  CompanionHooks& hooks() { return hooks_; }
  // The launch sequence; the menu shows at once.
  void start();

  HelperManager& helper() { return helper_; }
  AppTermination& termination() { return termination_; }
  Keychain& keychain() { return keychain_; }
  SettingsStore& settings() { return settings_; }
  const Localizer& texts() const { return texts_; }
  Executor& executor() { return executor_; }
  // Opens the settings window (or brings the open one forward).
  void openSettings();

 private:
  void scheduleMenu();
  void drawMenu();
  MenuHandlers menuHandlers();

  CompanionHooks hooks_;
  Localizer texts_;
  // Qt's own texts in the same language as the application's.
  std::unique_ptr<QTranslator> qtTexts_;
  QtExecutor executor_;
  QtModalWindows modalWindows_;
  AppTermination termination_;
  QtSettingsStore settings_;
  SecretServiceStore secrets_;
  // Every Secret Service call runs here, off the main thread: the keyring may wait for the user
  // to unlock it. The answers come back through the port.
  std::shared_ptr<MainThreadPort> secretAnswers_;
  SerialWorker secretCalls_;
  Keychain keychain_;
  QtModalPresenter presenter_;
  QtUrlOpener opener_;
  DbusNotifier notifier_;
  HelperManager helper_;
  SignalWatch signals_;
  std::unique_ptr<StatusItem> status_;
  // Watches for a tray while the fallback window stands in for it.
  std::unique_ptr<TrayHostWatch> trayWatch_;
  QPointer<SettingsWindow> settingsWindow_;
  bool menuPending_ = false;
};

}  // namespace qvn::app
