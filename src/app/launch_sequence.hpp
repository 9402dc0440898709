#pragma once
// The launch, once the toolkit has started: the key hand-off first (before anything can start a
// host), then the tray-only set-up, then on a later turn of the main loop the migration, and
// after it the folders, the notification permission, the trash offer and the update check. Each
// step is injected, so the order is the sequence's alone.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/executor.hpp"
#include "app/key_handoff.hpp"
#include "app/migration_outcome.hpp"

namespace qvn::app {

struct LaunchSteps {
  // Reads a key handed over by a finished update; may block for a few seconds.
  std::function<KeyHandoff::Result()> consume_key_handoff;
  // A tray-only application: no main window, no quitting when the last window closes.
  std::function<void()> become_tray_only;
  // Notifications that are clicked or arrive while the application runs reach it.
  std::function<void()> attach_notification_handler;
  // Runs the migration and calls `done` with its outcome (on the main thread).
  std::function<void(std::function<void(MigrationOutcome)> done)> migrate;
  // Connects the folder of QVN_COMPANION_FOLDER or the remembered folders.
  std::function<void()> reconnect;
  std::function<void()> request_notification_permission;
  std::function<void(const std::filesystem::path& install)> offer_trash;
  std::function<void()> schedule_update_check;
  std::function<void(std::string_view line)> log;
};

class LaunchSequence {
 public:
  static void run(LaunchSteps steps, Executor& executor);
};

}  // namespace qvn::app
