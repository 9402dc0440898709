#pragma once
// The migration from the predecessor with its real dependencies on Linux: the predecessor's
// settings file (QSettings under its organisation and identifier), its key in the Secret Service,
// its installation folder beside this application's, its processes found in /proc by their
// program inside that folder (the user's own only) and asked to quit with SIGTERM, the alerts,
// and the freedesktop trash.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_termination.hpp"
#include "app/executor.hpp"
#include "app/keychain.hpp"
#include "app/l10n.hpp"
#include "app/legacy_migration.hpp"
#include "app/migration_outcome.hpp"
#include "app/settings_store.hpp"

namespace qvn::app {

// What the live migration uses of the running application; all must outlive the steps.
struct MigrationContext {
  Executor& executor;
  SettingsStore& defaults;
  Keychain& keychain;
  AppTermination& termination;
  const Localizer& texts;
};

// The launch's migration step.
std::function<void(std::function<void(MigrationOutcome)> done)> live_migration(MigrationContext context);
// The launch's trash offer.
std::function<void(const std::filesystem::path& install)> live_trash_offer(MigrationContext context);

// ---- the pieces

// The predecessor's settings in the given file, only the keys this application takes over;
// absent when the file does not exist.
std::optional<LegacyDefaults> read_legacy_defaults(const QString& file);
// The predecessor's settings file (~/.config/Quorvane/com.quorvane.companion.json).
QString legacy_settings_file();
// An alert (see AlertDialog) opened through the modal queue.
ModalOp make_alert(const std::string& message, const std::string& informative,
                   const std::vector<std::string>& buttons);
// Shows the alert that the predecessor did not quit, at once and outside the modal queue;
// `dismissed` when it closes.
void show_quit_failed(const Localizer& texts, std::function<void()> dismissed);
// Moves a file or folder to the user's trash.
bool move_to_trash(const std::filesystem::path& path);

}  // namespace qvn::app
