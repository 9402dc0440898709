/*
 * Takes over the settings and stored key of a predecessor application, one pass per call of run. A
 * shared Run object judges the marker file, asks a running predecessor to quit and polls it, then
 * settles: it copies settings, passes a KeyPlan to key_work through offload, and finishes with the
 * KeyWork that comes back. The state stored by an earlier launch selects first_run, retry_key or
 * pending_cleanup, and the marker decides whether the predecessor's key may be deleted and its
 * folder offered for the trash. The new state is stored before the caller hears the outcome.
 */
#include "app/legacy_migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "app/legacy_bundle.hpp"
#include "base/fs_io.hpp"

namespace qvn::app {

namespace {

constexpr std::string_view kLogPrefix = "Quorvane Code migration: ";
constexpr std::size_t kMarkerLimit = 4096;

// ---- the marker file

std::filesystem::path marker_path(const LegacyMigrationDeps& deps) { return deps.supportDirectory / "successor-pending"; }

// Only ENOENT counts as absence. Another failure, such as a directory that may not be searched,
// answers true, so a marker that cannot be examined is judged unreadable instead of absent and the
// cleanup waits.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return fs_io::stat(path.string(), st) != ENOENT;
}

// Existence is tested before reading because read_small_file answers nothing both for a missing
// file and for one it refuses. Without the test a missing marker would come out as unreadable and
// hold back the cleanup.
MarkerState judge_marker(const LegacyMigrationDeps& deps) {
  const auto path = marker_path(deps);
  if (!entry_exists(path)) return MarkerState::absent;
  return MarkerOwner::state_of(MarkerOwner::judge(read_small_file(path, kMarkerLimit), deps.processLookup));
}

// The result is ignored: a marker that stays behind is simply judged again at the next launch.
void remove_marker(const LegacyMigrationDeps& deps) { ::unlink(marker_path(deps).c_str()); }

template <class Int>
std::optional<Int> positive_decimal(std::string_view digits) {
  // from_chars would accept a minus sign and stop quietly at the first other character, so the
  // text must be digits throughout.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  Int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Too large a number is reported through ec: "2147483648" is refused as a 32-bit value. "0" is
  // refused by the last test.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1) return std::nullopt;
  return value;
}

// ---- the copies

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
    // Set before looking at this application's own value: if both have "server" and only the
    // predecessor has "backend", just "backend" is copied, yet the answer is true either way.
    had = true;
    if (!deps.defaults.contains(found->first)) collected.emplace_back(found->first, found->second);
  }
  for (const auto& [key, value] : collected) deps.defaults.set(key, value);
  return had;
}

// ---- the stored state

std::optional<MigrationState> stored_state(const SettingsStore& defaults) {
  // A missing setting and a text that names no state both give nothing, and the run is then
  // treated as the first one.
  const auto text = defaults.text(std::string(kMigrationStateKey));
  if (!text) return std::nullopt;
  return migration_state_from(*text);
}

void store_state(SettingsStore& defaults, MigrationState state) {
  defaults.set(std::string(kMigrationStateKey), std::string(name(state)));
}

// ---- the key stores: the only part that may block (a keyring that asks to be unlocked), so it
// runs through `offload`, touching nothing but the two stores.

// Which key work a run does.
struct KeyPlan {
  std::optional<MigrationState> stored;
  bool owner_gone = false;     // marker absent or ended
  bool reads_new_key = false;  // whether this application's store is asked for a key
};

// Filled by key_work and read by finish. An absent delete_status means no deletion was tried,
// which differs from any status a deletion can return.
struct KeyWork {
  bool new_key = false;
  KeychainCopy copy = KeychainCopy::not_needed;
  std::optional<std::string> copied_key;      // read from the predecessor, for `remember`
  std::optional<std::int32_t> delete_status;  // when the predecessor's item was deleted
};

// Copies the predecessor's key into this application's store and reads it back.
void copy_key(const LegacyMigrationDeps& deps, KeyWork& work) {
  const SecretRead legacy = deps.legacyStore.read();
  if (legacy.kind == SecretRead::Kind::failed) {
    work.copy = KeychainCopy::failed;
    return;
  }
  // An empty secret is no key: storing it would only delete, and the application must not
  // take it for one.
  if (legacy.kind == SecretRead::Kind::not_found || legacy.secret.empty()) {
    work.copy = KeychainCopy::no_legacy_key;
    return;
  }
  const std::string& key = legacy.secret;
  const bool saved = deps.newStore.save(key);
  // Success is judged by reading the key back and not by save alone, because key_work deletes the
  // predecessor's item on the strength of this result.
  const SecretRead back = deps.newStore.read();
  // Set whatever the verdict below, so finish can hand the key to remember even when it could not
  // be stored.
  work.copied_key = key;
  work.copy = saved && back == SecretRead::found(key) ? KeychainCopy::copied : KeychainCopy::failed;
}

// Picks the key work from the stored state. Every branch that deletes the predecessor's key first
// makes sure that this application's store holds one, either found at the start or just copied and
// read back.
KeyWork key_work(const LegacyMigrationDeps& deps, const KeyPlan& plan, bool owner_may_live) {
  KeyWork work;
  work.new_key = plan.reads_new_key && deps.newStore.read().kind == SecretRead::Kind::found;
  const auto remove_legacy = [&] { work.delete_status = deps.legacyStore.remove(); };
  if (!plan.stored) {
    // A key of its own is never replaced by the predecessor's; copy then stays not_needed.
    if (!work.new_key) copy_key(deps, work);
    // While the marker's owner may live the key is copied but the old item stays; a later run in
    // state cleanup_pending deletes it.
    if (!owner_may_live && (work.new_key || work.copy == KeychainCopy::copied)) remove_legacy();
  } else if (*plan.stored == MigrationState::keychain_skipped && plan.owner_gone) {
    if (!work.new_key) copy_key(deps, work);
    // not_needed here means that the application already had a key. After no_legacy_key there is
    // nothing to delete, and after failed the old item must remain for the next attempt.
    if (work.copy == KeychainCopy::not_needed || work.copy == KeychainCopy::copied) remove_legacy();
  } else if (*plan.stored == MigrationState::cleanup_pending && plan.owner_gone && work.new_key) {
    remove_legacy();
  }
  return work;
}

void log_delete(std::int32_t status, const LegacyMigration::Log& log) {
  // An item that is already gone counts as deleted, since the result is the same.
  const bool ok = status == kSecretOk || status == kSecretNotFound;
  std::string line(kLogPrefix);
  line += "legacy keychain item delete ";
  line += ok ? "ok" : "failed";
  line += " (OSStatus ";
  line += std::to_string(status);
  line += ")";
  log(line);
}

// What the settling functions give back to finish. The defaults also serve a launch with nothing
// left to do.
struct Result {
  KeychainCopy copy = KeychainCopy::not_needed;
  bool offer_trash = false;
};

// The first run: copy everything; clean up unless the marker's owner may still be at work.
Result first_run(const LegacyMigrationDeps& deps, MarkerState marker, const KeyWork& work, bool had_defaults,
                 bool candidate) {
  // An unreadable marker is treated like a live owner, because it cannot show that the owner has
  // gone.
  const bool owner_may_live = marker == MarkerState::alive || marker == MarkerState::unreadable;
  if (marker == MarkerState::ended) remove_marker(deps);

  MigrationState next = MigrationState::nothing;
  // The order matters: a possibly live owner outranks a failed copy, and a failed copy outranks
  // done. With no marker, no old settings, no key in either store and no installation, the state
  // stays nothing.
  if (owner_may_live) {
    next = MigrationState::cleanup_pending;
  } else if (work.copy == KeychainCopy::failed) {
    next = MigrationState::keychain_skipped;
  } else if (had_defaults || work.copy == KeychainCopy::not_needed || work.copy == KeychainCopy::copied || candidate) {
    next = MigrationState::done;
  }
  store_state(deps.defaults, next);
  // The offer does not depend on the key copy: with the owner gone and an installation present it
  // is made even when the state becomes keychain_skipped.
  return {work.copy, !owner_may_live && candidate};
}

// A run after a copy failed: while the predecessor's key exists it is copied again; once it is
// copied (or the application has a key of its own, or the predecessor's is gone) the migration
// is done. The trash was offered by the first run.
Result retry_key(const LegacyMigrationDeps& deps, MarkerState marker, const KeyWork& work) {
  // key_work did nothing in this case either, so the stored state stays and a later launch tries
  // again.
  if (marker != MarkerState::absent && marker != MarkerState::ended) return {};
  if (marker == MarkerState::ended) remove_marker(deps);
  // Leaving the state untouched after another failure is what keeps the retry going.
  if (work.copy != KeychainCopy::failed) store_state(deps.defaults, MigrationState::done);
  return {work.copy, false};
}

// A run after the marker's owner was alive: the cleanup, once the owner has gone.
Result pending_cleanup(const LegacyMigrationDeps& deps, MarkerState marker, const KeyWork& work, bool candidate) {
  if (marker != MarkerState::absent && marker != MarkerState::ended) return {};
  if (marker == MarkerState::ended) remove_marker(deps);
  // The state moves to done only with a key in this application's store, the same condition under
  // which key_work deleted the old one.
  if (!work.new_key) return {};
  store_state(deps.defaults, MigrationState::done);
  return {KeychainCopy::not_needed, candidate};
}

// One migration in progress: waits for a running predecessor to quit, then settles: the settings
// first, the key stores off the main thread, the state and the outcome once they have answered.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(LegacyMigrationDeps deps, std::function<void(MigrationOutcome)> done, LegacyMigration::Log log)
      : deps_(std::move(deps)), done_(std::move(done)), log_(std::move(log)) {}

  // The marker is judged once, before any waiting, and that verdict holds for the whole run. An
  // owner that ends during the wait is therefore noticed only at the next launch.
  void start() {
    marker_ = judge_marker(deps_);
    if (!deps_.legacyRunning()) {
      settle();
      return;
    }
    deps_.terminateLegacy();
    wait();
  }

 private:
  void wait() {
    // Ten checks half a second apart give the predecessor about five seconds. If the tenth still
    // finds it running, wait is entered with waits_ at 10 and the run ends blocked. No state has
    // been stored and no setting copied by then, so the next launch starts afresh.
    if (waits_ == LegacyMigration::kQuitChecks) {
      std::string line(kLogPrefix);
      line += "legacy app did not quit — blocked";
      log_(line);
      // The outcome is held back until the alert is closed, so the launch does not continue behind
      // it.
      deps_.notifyQuitFailed([self = shared_from_this()] { self->done_(MigrationOutcome::blocked()); });
      return;
    }
    ++waits_;
    // Each pending callback holds a shared pointer to the Run, since nothing else keeps it alive
    // once run has returned.
    deps_.sleep(LegacyMigration::kQuitWaitSeconds, [self = shared_from_this()] {
      if (self->deps_.legacyRunning()) {
        self->wait();
      } else {
        self->settle();
      }
    });
  }

  // Everything after the predecessor has been found not running.
  void settle() {
    plan_.stored = stored_state(deps_.defaults);
    plan_.owner_gone = marker_ == MarkerState::absent || marker_ == MarkerState::ended;
    // Limits reads of this application's key store to runs that can use the answer. A state of
    // done or nothing needs none, and a pending state needs one only when the owner has gone; for
    // example keychain_skipped with a live owner leaves both stores alone.
    plan_.reads_new_key =
        !plan_.stored || (plan_.owner_gone && (*plan_.stored == MigrationState::cleanup_pending ||
                                               *plan_.stored == MigrationState::keychain_skipped));
    candidate_ = deps_.legacyBundleURL();
    // The dependency may name a folder that no longer exists; dropping it here avoids offering it
    // for the trash.
    if (candidate_ && !entry_exists(*candidate_)) candidate_.reset();
    // Only a first run copies settings, so a value the user removes later is not brought back from
    // the predecessor.
    if (!plan_.stored) had_defaults_ = copy_defaults(deps_);

    const bool owner_may_live = marker_ == MarkerState::alive || marker_ == MarkerState::unreadable;
    // The job fills this object and the follow-up reads it, so offload must complete the first
    // before it starts the second.
    auto work = std::make_shared<KeyWork>();
    auto self = shared_from_this();
    // Without an injected offload both functions run in place, and done is then called before run
    // returns unless the predecessor had to be waited for.
    const auto offload = deps_.offload ? deps_.offload : [](std::function<void()> job, std::function<void()> then) {
      job();
      then();
    };
    offload([self, work, owner_may_live] { *work = key_work(self->deps_, self->plan_, owner_may_live); },
            [self, work] { self->finish(*work); });
  }

  void finish(const KeyWork& work) {
    // Done before the outcome is reported, so the key is already in use when the launch goes on to
    // reconnect.
    if (work.copied_key) deps_.remember(*work.copied_key);
    if (work.delete_status) log_delete(*work.delete_status, log_);
    const auto& stored = plan_.stored;
    const bool candidate = candidate_.has_value();
    Result result;
    if (!stored) {
      result = first_run(deps_, marker_, work, had_defaults_, candidate);
    } else if (*stored == MigrationState::cleanup_pending) {
      result = pending_cleanup(deps_, marker_, work, candidate);
    } else if (*stored == MigrationState::keychain_skipped) {
      result = retry_key(deps_, marker_, work);
    } else if (marker_ == MarkerState::ended) {
      // With the state at done or nothing there is no cleanup left, only the marker of an ended
      // owner to clear away.
      remove_marker(deps_);
    }

    std::string line(kLogPrefix);
    line += "marker ";
    line += name(marker_);
    line += " state ";
    line += stored ? name(*stored) : "none";
    line += " copy ";
    line += name(result.copy);
    line += " trash ";
    line += result.offer_trash ? "true" : "false";
    log_(line);
    // The folder travels in the outcome only when it is to be offered; otherwise the caller sees
    // an empty value and skips the offer.
    done_(MigrationOutcome::proceed(result.offer_trash ? candidate_ : std::nullopt));
  }

  LegacyMigrationDeps deps_;
  std::function<void(MigrationOutcome)> done_;
  LegacyMigration::Log log_;
  MarkerState marker_ = MarkerState::absent;
  int waits_ = 0;
  KeyPlan plan_;
  std::optional<std::filesystem::path> candidate_;
  bool had_defaults_ = false;
};

}  // namespace

// These texts are what store_state writes to the settings. A changed text would no longer be
// recognised by migration_state_from, and the next launch would run as a first one.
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
  // Going through name keeps writing and reading in step; a new state must be added to this list
  // as well.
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
  // Only one line feed is dropped. "12 34\n" gives pid 12 and start 34, while a second line feed,
  // a carriage return or another space fails the digit check.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto pid = positive_decimal<std::int32_t>(text.substr(0, space));
  const auto start = positive_decimal<std::int64_t>(text.substr(space + 1));
  if (!pid || !start) return std::nullopt;
  return Owner{*pid, *start};
}

// A process id can be reused, so the start time is compared too. With the marker "42 1000", a
// process 42 started at 1001 is the same one, as the difference is below 2. Started at 1002 it is
// another process and counts only if it is the replace script; otherwise the owner has ended.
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
    // The remaining verdicts, including a failed lookup and a missing start time, count as alive:
    // in doubt the cleanup waits.
    default:
      return MarkerState::alive;
  }
}

void LegacyMigration::run(LegacyMigrationDeps deps, std::function<void(MigrationOutcome)> done, Log log) {
  // The Run must be owned by a shared pointer before start is called, because start can reach
  // shared_from_this.
  std::make_shared<Run>(std::move(deps), std::move(done), std::move(log))->start();
}

void LegacyMigration::offerTrash(const std::filesystem::path& bundle, const TrashOfferDeps& deps) {
  ModalOp alert = deps.makeAlert(deps.text("migration.trash.title"), deps.text("migration.trash.body"),
                                 {deps.text("migration.trash.move"), deps.text("migration.trash.keep")});
  // The callback takes copies of the functions and the path, as the answer may come after deps and
  // bundle have gone.
  auto move = deps.move_to_trash;
  auto log = deps.log;
  deps.runModal(std::move(alert), [bundle, move, log](int response) {
    if (response != kFirstButton) return;
    // A failed move is only logged. The state was stored before the offer, so a state of done
    // brings no second offer.
    if (!move(bundle)) {
      std::string line(kLogPrefix);
      line += "trash failed";
      log(line);
    }
  });
}

}  // namespace qvn::app
