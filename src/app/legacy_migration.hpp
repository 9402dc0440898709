#pragma once
// The migration from the predecessor application, run once at every launch before any folder is
// connected: make sure the predecessor no longer runs, take over its settings and stored API key
// without overwriting this application's own, remove the predecessor's key once the copy is safe,
// record how far it got under the setting `migration.v1`, and tell the launch whether to go on and
// whether to offer moving the predecessor's installation to the trash.
//
// While a marker left by the predecessor's updater (`successor-pending` in the support folder)
// says that its replace script may still be at work, the migration copies but does not clean up.
// A key copy that failed is tried again at later launches while the predecessor's key exists.
//
// Main thread only (the key stores' calls apart, which go through `offload`); everything outside
// is reached through the injected dependencies, apart from the marker file and the existence of
// the predecessor's installation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_termination.hpp"
#include "app/migration_outcome.hpp"
#include "app/process_lookup.hpp"
#include "app/secret_store.hpp"
#include "app/settings_store.hpp"

namespace qvn::app {

// The setting that records the migration's progress.
inline constexpr std::string_view kMigrationStateKey = "migration.v1";

enum class MigrationState { nothing, done, keychain_skipped, cleanup_pending };
std::string_view name(MigrationState state);
// Absent for any text that names no state.
std::optional<MigrationState> migration_state_from(std::string_view text);

// The marker's owner: no marker, may still be at work, gone, or a marker that cannot be read.
enum class MarkerState { absent, alive, ended, unreadable };
std::string_view name(MarkerState state);

enum class KeychainCopy { not_needed, no_legacy_key, copied, failed };
std::string_view name(KeychainCopy copy);

struct MarkerOwner {
  struct Owner {
    std::int32_t pid = 0;
    std::int64_t startTime = 0;
    bool operator==(const Owner&) const = default;
  };
  // "PID START" with an optional line feed; digits only, pid a positive 32-bit and the start a
  // positive 64-bit number. Anything else (or no text) is malformed.
  static std::optional<Owner> parse(const std::optional<std::string>& content);

  enum class Verdict {
    malformed = 0,
    lookup_failed = 1,
    no_start_time = 2,
    same_start = 3,
    replace_script = 4,
    arguments_unreadable = 5,
    ended = 6,
  };
  static Verdict judge(const std::optional<std::string>& content,
                       const std::function<ProcessLookup(std::int32_t)>& lookup);
  static MarkerState state_of(Verdict verdict);
};

// The predecessor's settings that this application can take over, by key.
using LegacyDefaults = std::map<std::string, SettingValue>;

struct LegacyMigrationDeps {
  std::filesystem::path supportDirectory;
  // This application's settings.
  SettingsStore& defaults;
  // The predecessor's settings; absent when it has none.
  std::function<std::optional<LegacyDefaults>()> legacyDefaults;
  // This application's stored key and the predecessor's.
  SecretStore& newStore;
  SecretStore& legacyStore;
  // Makes the running application use the key even when storing it failed.
  std::function<void(const std::string& key)> remember;
  // The predecessor's installation, when there is one.
  std::function<std::optional<std::filesystem::path>()> legacyBundleURL;
  std::function<bool()> legacyRunning;
  // Asks every running predecessor to quit.
  std::function<void()> terminateLegacy;
  // Calls `resume` on the main thread after the given number of seconds.
  std::function<void(double seconds, std::function<void()> resume)> sleep;
  // Tells the user that the predecessor did not quit; `dismissed` once the alert is closed.
  std::function<void(std::function<void()> dismissed)> notifyQuitFailed;
  std::function<ProcessLookup(std::int32_t pid)> processLookup;
  // Runs the calls on the two key stores (which may wait for the keyring) off the main thread,
  // then `then` on the main thread; when empty they run at once, in place.
  std::function<void(std::function<void()> work, std::function<void()> then)> offload;
};

// What the trash offer needs.
struct TrashOfferDeps {
  // Queues a modal (the application's serial modal queue) and reports its response.
  std::function<void(ModalOp op, std::function<void(int response)> done)> runModal;
  // An alert with a message, an informative text and buttons (the first answers 1000, the
  // second 1001).
  std::function<ModalOp(const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons)>
      makeAlert;
  // The localised text of a key.
  std::function<std::string(std::string_view key)> text;
  // Moves the folder to the user's trash; answers whether it did.
  std::function<bool(const std::filesystem::path& path)> move_to_trash;
  std::function<void(std::string_view line)> log;
};

class LegacyMigration {
 public:
  using Log = std::function<void(std::string_view line)>;

  static constexpr int kQuitChecks = 10;
  static constexpr double kQuitWaitSeconds = 0.5;
  static constexpr int kFirstButton = 1000;

  // Runs the migration; `done` receives the outcome on the main thread (at once unless the
  // predecessor had to be asked to quit). The log lines go to `log`.
  static void run(LegacyMigrationDeps deps, std::function<void(MigrationOutcome)> done, Log log);

  // Asks whether the predecessor's installation may go to the trash, through the modal queue,
  // and moves it there on the first button.
  static void offerTrash(const std::filesystem::path& bundle, const TrashOfferDeps& deps);
};

}  // namespace qvn::app
