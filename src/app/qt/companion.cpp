/*
 * Wires the services together in the constructor and then lets events drive them. A change in the
 * supervisor queues one redraw of the menu, and a choice in the menu goes back to the supervisor
 * or to handlers built at that moment. Keyring work runs on a worker thread, and its continuation
 * returns to the main thread through a port that the destructor closes. `start()` draws the menu
 * first and then hands the launch steps to `LaunchSequence`. Members hold references to each
 * other, so their order of declaration matters both for construction and for destruction.
 */
#include "app/qt/companion.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QUrl>

#include "app/app_identity.hpp"
#include "app/app_log.hpp"
#include "app/helper_services.hpp"
#include "app/key_handoff.hpp"
#include "app/launch_sequence.hpp"
#include "app/process_setup.hpp"
#include "app/qt/live_migration.hpp"
#include "app/qt/qt_quit.hpp"
#include "app/qt/qt_translations.hpp"
#include "app/qt/tray_host.hpp"

namespace qvn::app {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// How long the quit waits for a Secret Service call in progress before leaving it behind.
constexpr std::chrono::milliseconds kSecretStopBound{300};
// How often the fallback window looks for a tray that has started since.
constexpr std::chrono::milliseconds kTrayCheckInterval{1000};

}  // namespace

// Members are built in the order of their declaration, not of this list. The quit callback names
// `helper_`, which is built later than `termination_`; that works because the callback only
// touches it when it is called, so no quit may be carried out before the constructor has passed
// `helper_`.
Companion::Companion()
    : texts_(preferred_languages_from_environment()),
      qtTexts_(install_qt_translations(texts_.language())),
      termination_(executor_, modalWindows_, [this] { terminate_qt_application(termination_, helper_); }),
      secrets_(std::string(AppIdentity::kBundleId), std::string(AppIdentity::kKeyAccount)),
      secretAnswers_(std::make_shared<MainThreadPort>(executor_)),
      secretCalls_("qvn-secrets", kSecretStopBound),
      keychain_(secrets_,
                [this](std::function<void()> work, std::function<void()> then) {
                  // Runs on the worker: `work` there, then `then` on the main thread. A dropped
                  // call runs neither, so its caller gets no answer. The port is captured as a
                  // shared pointer, so the job can still post to it without reaching through
                  // `this`.
                  secretCalls_.post([work = std::move(work), then = std::move(then), port = secretAnswers_](bool dropped) {
                    if (dropped) return;
                    work();
                    port->post(then);
                  });
                }),
      notifier_(QDBusConnection::sessionBus(), qt(texts_.text("Quorvane")), qt(texts_.text("notify.open")), opener_),
      helper_(HelperDeps{executor_,
                         termination_,
                         settings_,
                         keychain_,
                         texts_,
                         presenter_,
                         notifier_,
                         opener_,
                         helper_services::bridge_host_starter(),
                         ProcessSetup::dev_api_key(),
                         helper_services::environment_value,
                         helper_services::real_path,
                         helper_services::resolve_web_url,
                         helper_services::run_on_worker_thread,
                         [this] {
                           // Looked up at each call, so a hook plugged in after construction still
                           // takes effect.
                           if (hooks_.tasksChanged) hooks_.tasksChanged();
                         },
                         error_words}),
      signals_(termination_) {
  // Asked once and used twice: it picks the form `status_` starts in and decides whether a watch
  // for a later tray is needed.
  const bool tray = tray_host_present();
  status_ = std::make_unique<StatusItem>(texts_.text("Quorvane"), tray,
                                         [this](const MenuItem& item) {
                                           perform_menu_action(item, helper_, menuHandlers());
                                         },
                                         [this] { return termination_.requested(); });
  // The desktop's tray may start after the application (a session restoring its programs).
  if (!tray) {
    trayWatch_ = std::make_unique<TrayHostWatch>(kTrayCheckInterval, [this] {
      status_->moveToTray();
      // Not inside the timer's own signal.
      executor_.post([this] { trayWatch_.reset(); });
    });
  }
  helper_.observe([this] { scheduleMenu(); });
  // The toolkit ends the loop only through the quit coordination; windows closing do not.
  QApplication::setQuitOnLastWindowClosed(false);
  // Companion is no QObject, so `notifier_` serves as the context that ends this connection. The
  // supervisor is stopped while the event loop is finishing and the members still exist, not first
  // in the destructor.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &notifier_, [this] { helper_.stopHelper(); });
}

Companion::~Companion() {
  // The window has no parent to delete it, and its form uses `helper_`, `keychain_` and
  // `executor_`, so it must go before the members do. The QPointer is null if the user has already
  // closed it.
  if (settingsWindow_) delete settingsWindow_.data();
  // A keyring call still waiting answers nobody.
  secretAnswers_->close();
}

// Built anew for each menu action, so it copies the hooks as they are then; an unset hook is
// passed on as an empty function.
MenuHandlers Companion::menuHandlers() {
  MenuHandlers handlers;
  handlers.openFolder = [](const std::string& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(qt(folder))); };
  handlers.openTasks = hooks_.openTasks;
  handlers.checkUpdates = hooks_.checkUpdates;
  handlers.openSettings = [this] { openSettings(); };
  handlers.quit = [this] { termination_.request(); };
  return handlers;
}

void Companion::scheduleMenu() {
  // One redraw for a burst of changes, and never inside the menu's own signal.
  if (menuPending_) return;
  menuPending_ = true;
  executor_.post([this] {
    // Cleared before drawing, so that a change reported during the redraw queues another one
    // instead of being lost.
    menuPending_ = false;
    drawMenu();
  });
}

void Companion::drawMenu() {
  const HelperState& state = helper_.state();
  status_->show(menu_content(state, helper_.browserEnabled(), texts_), tray_icon(state));
}

void Companion::openSettings() {
  // WA_DeleteOnClose destroys the window when it closes, and the QPointer then turns null. The
  // next opening therefore builds a fresh form, while a window still open is reused and only
  // brought forward.
  if (!settingsWindow_) {
    auto form = std::make_unique<SettingsForm>(SettingsFormDeps{helper_, keychain_, executor_, [this] {
                                                                  if (hooks_.sessionChanged) hooks_.sessionChanged();
                                                                }});
    settingsWindow_ = new SettingsWindow(std::move(form), texts_);
    settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
    settingsWindow_->setWindowIcon(application_icon());
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void Companion::start() {
  drawMenu();
  LaunchSteps steps;
  steps.consume_key_handoff = [this] {
    // Without a default path there is nowhere to look, which counts as no key received.
    const auto path = KeyHandoff::default_path();
    return path ? KeyHandoff::consume(*path, keychain_) : KeyHandoff::Result::not_received;
  };
  // Tray-only was set up with the application; notifications reach the notifier by themselves,
  // and the desktop asks no permission for them.
  steps.become_tray_only = [] {};
  steps.attach_notification_handler = [] {};
  // Both steps made from this local context keep their own copy, so they may run after `start()`
  // has returned.
  const MigrationContext migration{executor_, settings_, keychain_, termination_, texts_};
  steps.migrate = live_migration(migration);
  steps.reconnect = [this] { helper_.reconnectIfPossible(); };
  steps.request_notification_permission = [] {};
  steps.offer_trash = live_trash_offer(migration);
  // The address is read when the step runs, not here, so it includes what earlier steps have
  // changed.
  steps.schedule_update_check = [this] {
    if (hooks_.scheduleUpdateCheck) hooks_.scheduleUpdateCheck(helper_.serverAddress());
  };
  steps.log = [](std::string_view line) { write_log_line(line); };
  LaunchSequence::run(std::move(steps), executor_);
}

}  // namespace qvn::app
