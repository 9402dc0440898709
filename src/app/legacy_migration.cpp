#include "app/legacy_migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "app/legacy_bundle.hpp"
#include "core/fs/fs_io.hpp"

namespace qvn::app {

namespace {

constexpr std::string_view kLogPrefix = "Quorvane Code migration: ";
constexpr std::size_t kMarkerLimit = 4096;

// ---- the marker file

std::filesystem::path marker_path(const LegacyMigrationDeps& deps) { return deps.supportDirectory / "successor-pending"; }

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return fs_io::stat(path.string(), st) != ENOENT;
}

MarkerState judge_marker(const LegacyMigrationDeps& deps) {
  const auto path = marker_path(deps);
  if (!entry_exists(path)) return MarkerState::absent;
  return MarkerOwner::state_of(MarkerOwner::judge(read_small_file(path, kMarkerLimit), deps.processLookup));
}

void remove_marker(const LegacyMigrationDeps& deps) { ::unlink(marker_path(deps).c_str()); }

template <class Int>
std::optional<Int> positive_decimal(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  Int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1) return std::nullopt;
  return value;
}

// ---- the copies

bool has_key(SecretStore& store) { return store.read().kind == SecretRead::Kind::found; }

// Copies the predecessor's settings that this application has no value for; answers whether the
// predecessor had any of them.
bool copy_defaults(const LegacyMigrationDeps& deps) {
  const auto legacy = deps.legacyDefaults();
  if (!legacy) return false;
  bool had = false;
  std::vector<std::pair<std::string, SettingValue>> collected;
  for (const std::string_view key : LegacyIdentity::kDefaultsKeys) {
    const auto found = legacy->find(std::string(key));
    if (found == legacy->end()) continue;
    had = true;
    if (!deps.defaults.contains(found->first)) collected.emplace_back(found->first, found->second);
  }
  for (const auto& [key, value] : collected) deps.defaults.set(key, value);
  return had;
}

// Copies the predecessor's key into this application's store and reads it back.
KeychainCopy copy_key(const LegacyMigrationDeps& deps) {
  const SecretRead legacy = deps.legacyStore.read();
  if (legacy.kind == SecretRead::Kind::failed) return KeychainCopy::failed;
  // An empty secret is no key: storing it would only delete, and the application must not
  // take it for one.
  if (legacy.kind == SecretRead::Kind::not_found || legacy.secret.empty()) return KeychainCopy::no_legacy_key;
  const std::string& key = legacy.secret;
  const bool saved = deps.newStore.save(key);
  const SecretRead back = deps.newStore.read();
  deps.remember(key);
  return saved && back == SecretRead::found(key) ? KeychainCopy::copied : KeychainCopy::failed;
}

void delete_legacy_key(const LegacyMigrationDeps& deps, const LegacyMigration::Log& log) {
  const std::int32_t status = deps.legacyStore.remove();
  const bool ok = status == kSecretOk || status == kSecretNotFound;
  std::string line(kLogPrefix);
  line += "legacy keychain item delete ";
  line += ok ? "ok" : "failed";
  line += " (OSStatus ";
  line += std::to_string(status);
  line += ")";
  log(line);
}

// ---- the stored state

std::optional<MigrationState> stored_state(const SettingsStore& defaults) {
  const auto text = defaults.text(std::string(kMigrationStateKey));
  if (!text) return std::nullopt;
  return migration_state_from(*text);
}

void store_state(SettingsStore& defaults, MigrationState state) {
  defaults.set(std::string(kMigrationStateKey), std::string(name(state)));
}

struct Result {
  KeychainCopy copy = KeychainCopy::not_needed;
  bool offer_trash = false;
};

// The first run: copy everything; clean up unless the marker's owner may still be at work.
Result first_run(const LegacyMigrationDeps& deps, MarkerState marker, bool new_key, bool candidate,
                 const LegacyMigration::Log& log) {
  const bool owner_may_live = marker == MarkerState::alive || marker == MarkerState::unreadable;
  const bool had_defaults = copy_defaults(deps);
  const KeychainCopy copy = new_key ? KeychainCopy::not_needed : copy_key(deps);
  if (!owner_may_live && (new_key || copy == KeychainCopy::copied)) delete_legacy_key(deps, log);
  if (marker == MarkerState::ended) remove_marker(deps);

  MigrationState next = MigrationState::nothing;
  if (owner_may_live) {
    next = MigrationState::cleanup_pending;
  } else if (copy == KeychainCopy::failed) {
    next = MigrationState::keychain_skipped;
  } else if (had_defaults || copy == KeychainCopy::not_needed || copy == KeychainCopy::copied || candidate) {
    next = MigrationState::done;
  }
  store_state(deps.defaults, next);
  return {copy, !owner_may_live && candidate};
}

// A run after a copy failed: while the predecessor's key exists it is copied again; once it is
// copied (or the application has a key of its own, or the predecessor's is gone) the migration
// is done. The trash was offered by the first run.
Result retry_key(const LegacyMigrationDeps& deps, MarkerState marker, bool new_key, const LegacyMigration::Log& log) {
  if (marker != MarkerState::absent && marker != MarkerState::ended) return {};
  const KeychainCopy copy = new_key ? KeychainCopy::not_needed : copy_key(deps);
  if (copy == KeychainCopy::not_needed || copy == KeychainCopy::copied) delete_legacy_key(deps, log);
  if (marker == MarkerState::ended) remove_marker(deps);
  if (copy != KeychainCopy::failed) store_state(deps.defaults, MigrationState::done);
  return {copy, false};
}

// A run after the marker's owner was alive: the cleanup, once the owner has gone.
Result pending_cleanup(const LegacyMigrationDeps& deps, MarkerState marker, bool new_key, bool candidate,
                       const LegacyMigration::Log& log) {
  if (marker != MarkerState::absent && marker != MarkerState::ended) return {};
  if (new_key) delete_legacy_key(deps, log);
  if (marker == MarkerState::ended) remove_marker(deps);
  if (!new_key) return {};
  store_state(deps.defaults, MigrationState::done);
  return {KeychainCopy::not_needed, candidate};
}

// Everything after the predecessor has been found not running.
MigrationOutcome settle(const LegacyMigrationDeps& deps, MarkerState marker, const LegacyMigration::Log& log) {
  const auto stored = stored_state(deps.defaults);
  const bool owner_gone = marker == MarkerState::absent || marker == MarkerState::ended;
  const bool reads_new_key =
      !stored || (owner_gone && (*stored == MigrationState::cleanup_pending || *stored == MigrationState::keychain_skipped));
  const bool new_key = reads_new_key && has_key(deps.newStore);
  auto candidate = deps.legacyBundleURL();
  if (candidate && !entry_exists(*candidate)) candidate.reset();

  Result result;
  if (!stored) {
    result = first_run(deps, marker, new_key, candidate.has_value(), log);
  } else if (*stored == MigrationState::cleanup_pending) {
    result = pending_cleanup(deps, marker, new_key, candidate.has_value(), log);
  } else if (*stored == MigrationState::keychain_skipped) {
    result = retry_key(deps, marker, new_key, log);
  } else if (marker == MarkerState::ended) {
    remove_marker(deps);
  }

  std::string line(kLogPrefix);
  line += "marker ";
  line += name(marker);
  line += " state ";
  line += stored ? name(*stored) : "none";
  line += " copy ";
  line += name(result.copy);
  line += " trash ";
  line += result.offer_trash ? "true" : "false";
  log(line);
  return MigrationOutcome::proceed(result.offer_trash ? candidate : std::nullopt);
}

// One migration in progress: waits for a running predecessor to quit, then settles.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(LegacyMigrationDeps deps, std::function<void(MigrationOutcome)> done, LegacyMigration::Log log)
      : deps_(std::move(deps)), done_(std::move(done)), log_(std::move(log)) {}

  void start() {
    marker_ = judge_marker(deps_);
    if (!deps_.legacyRunning()) {
      finish();
      return;
    }
    deps_.terminateLegacy();
    wait();
  }

 private:
  void wait() {
    if (waits_ == LegacyMigration::kQuitChecks) {
      std::string line(kLogPrefix);
      line += "legacy app did not quit — blocked";
      log_(line);
      deps_.notifyQuitFailed([self = shared_from_this()] { self->done_(MigrationOutcome::blocked()); });
      return;
    }
    ++waits_;
    deps_.sleep(LegacyMigration::kQuitWaitSeconds, [self = shared_from_this()] {
      if (self->deps_.legacyRunning()) {
        self->wait();
      } else {
        self->finish();
      }
    });
  }

  void finish() { done_(settle(deps_, marker_, log_)); }

  LegacyMigrationDeps deps_;
  std::function<void(MigrationOutcome)> done_;
  LegacyMigration::Log log_;
  MarkerState marker_ = MarkerState::absent;
  int waits_ = 0;
};

}  // namespace

std::string_view name(MigrationState state) {
  switch (state) {
    case MigrationState::nothing:
      return "nothing";
    case MigrationState::done:
      return "done";
    case MigrationState::keychain_skipped:
      return "keychain-skipped";
    case MigrationState::cleanup_pending:
      return "cleanup-pending";
  }
  return "nothing";
}

std::optional<MigrationState> migration_state_from(std::string_view text) {
  for (const auto state : {MigrationState::nothing, MigrationState::done, MigrationState::keychain_skipped,
                           MigrationState::cleanup_pending}) {
    if (name(state) == text) return state;
  }
  return std::nullopt;
}

std::string_view name(MarkerState state) {
  switch (state) {
    case MarkerState::absent:
      return "absent";
    case MarkerState::alive:
      return "alive";
    case MarkerState::ended:
      return "ended";
    case MarkerState::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

std::string_view name(KeychainCopy copy) {
  switch (copy) {
    case KeychainCopy::not_needed:
      return "notNeeded";
    case KeychainCopy::no_legacy_key:
      return "noLegacyKey";
    case KeychainCopy::copied:
      return "copied";
    case KeychainCopy::failed:
      return "failed";
  }
  return "failed";
}

std::optional<MarkerOwner::Owner> MarkerOwner::parse(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  std::string_view text = *content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto pid = positive_decimal<std::int32_t>(text.substr(0, space));
  const auto start = positive_decimal<std::int64_t>(text.substr(space + 1));
  if (!pid || !start) return std::nullopt;
  return Owner{*pid, *start};
}

MarkerOwner::Verdict MarkerOwner::judge(const std::optional<std::string>& content,
                                        const std::function<ProcessLookup(std::int32_t)>& lookup) {
  const auto owner = parse(content);
  if (!owner) return Verdict::malformed;
  const ProcessLookup process = lookup(owner->pid);
  switch (process.kind) {
    case ProcessLookup::Kind::failed:
      return Verdict::lookup_failed;
    case ProcessLookup::Kind::not_found:
      return Verdict::ended;
    case ProcessLookup::Kind::found:
      break;
  }
  if (!process.startTime) return Verdict::no_start_time;
  // Both are positive, so the difference cannot overflow.
  if (std::llabs(*process.startTime - owner->startTime) < 2) return Verdict::same_start;
  if (!process.isBridgeScript) return Verdict::arguments_unreadable;
  return *process.isBridgeScript ? Verdict::replace_script : Verdict::ended;
}

MarkerState MarkerOwner::state_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::malformed:
      return MarkerState::unreadable;
    case Verdict::ended:
      return MarkerState::ended;
    default:
      return MarkerState::alive;
  }
}

void LegacyMigration::run(LegacyMigrationDeps deps, std::function<void(MigrationOutcome)> done, Log log) {
  std::make_shared<Run>(std::move(deps), std::move(done), std::move(log))->start();
}

void LegacyMigration::offerTrash(const std::filesystem::path& bundle, const TrashOfferDeps& deps) {
  ModalOp alert = deps.makeAlert(deps.text("migration.trash.title"), deps.text("migration.trash.body"),
                                 {deps.text("migration.trash.move"), deps.text("migration.trash.keep")});
  auto move = deps.moveToTrash;
  auto log = deps.log;
  deps.runModal(std::move(alert), [bundle, move, log](int response) {
    if (response != kFirstButton) return;
    if (!move(bundle)) {
      std::string line(kLogPrefix);
      line += "trash failed";
      log(line);
    }
  });
}

}  // namespace qvn::app
