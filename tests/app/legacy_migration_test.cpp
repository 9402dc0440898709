/*
 * Exercises taking over from a predecessor installation: judging a marker file that names an owner
 * process, waiting for a running predecessor to quit, copying settings and key, and cleaning up.
 * MigrationTest feeds the migration fakes backed by its own members, so a test sets those, calls
 * migrate(), then reads the stores, the state under migration.v1, the marker and the log. Stores
 * and state survive between migrate() calls, which is how one test plays several launches. Further
 * tests cover the offer to trash the old installation and the way it is found on disk.
 */
#include "app/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/legacy_bundle.hpp"
#include "support/fake_modals.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using Verdict = MarkerOwner::Verdict;

// ---- the marker

TEST(MarkerOwnerTest, ParseAcceptsOnlyTwoPositiveDecimalsAndOneOptionalLineFeed) {
  struct Case {
    std::optional<std::string> text;
    std::optional<MarkerOwner::Owner> owner;
  };
  // The limits are those of the integer types: 2147483647 fits the process id and
  // 9223372036854775807 the start time, while one more in either is refused, not wrapped round.
  // Leading zeros pass, so 007 reads as 7; signs, hex, extra blanks and a second line feed do not.
  const std::vector<Case> cases = {
      {"4242 1700000000", MarkerOwner::Owner{4242, 1700000000}},
      {"4242 1700000000\n", MarkerOwner::Owner{4242, 1700000000}},
      {"007 1", MarkerOwner::Owner{7, 1}},
      {"2147483647 9223372036854775807", MarkerOwner::Owner{2147483647, 9223372036854775807}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"4242", std::nullopt},
      {"4242 1700000000 ", std::nullopt},
      {"4242  1700000000", std::nullopt},
      {" 4242 1700000000", std::nullopt},
      {"+4242 1700000000", std::nullopt},
      {"-4242 1700000000", std::nullopt},
      {"4242 +1700000000", std::nullopt},
      {"0 1700000000", std::nullopt},
      {"4242 0", std::nullopt},
      {"4242 1700000000\n\n", std::nullopt},
      {"4242 1700000000\r\n", std::nullopt},
      {"4242\t1700000000", std::nullopt},
      {"2147483648 1700000000", std::nullopt},
      {"4242 9223372036854775808", std::nullopt},
      {"0x10 1700000000", std::nullopt},
      {"\xd9\xa4 1700000000", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarkerOwner::parse(c.text), c.owner) << (c.text ? "\"" + *c.text + "\"" : "no content");
  }
}

TEST(MarkerOwnerTest, JudgeGivesEachVerdictAndItsMarkerState) {
  const std::string marker = "4242 1000";
  struct Case {
    std::optional<std::string> content;
    ProcessLookup lookup;
    Verdict verdict;
    MarkerState state;
  };
  // A start time at most 1 away from the marker's 1000 means the same process: 999 and 1001 match,
  // 998 and 1002 do not. Outside that range the second value decides: true gives replace_script,
  // unknown gives arguments_unreadable, and false means that the id now belongs to another
  // process, so the owner has ended.
  const std::vector<Case> cases = {
      {"4242 1000 ", ProcessLookup::found(1000, false), Verdict::malformed, MarkerState::unreadable},
      {std::nullopt, ProcessLookup::notFound(), Verdict::malformed, MarkerState::unreadable},
      {marker, ProcessLookup::failed(), Verdict::lookup_failed, MarkerState::alive},
      {marker, ProcessLookup::found(std::nullopt, false), Verdict::no_start_time, MarkerState::alive},
      {marker, ProcessLookup::found(1000, false), Verdict::same_start, MarkerState::alive},
      {marker, ProcessLookup::found(1001, false), Verdict::same_start, MarkerState::alive},
      {marker, ProcessLookup::found(999, std::nullopt), Verdict::same_start, MarkerState::alive},
      {marker, ProcessLookup::found(1005, true), Verdict::replace_script, MarkerState::alive},
      {marker, ProcessLookup::found(998, true), Verdict::replace_script, MarkerState::alive},
      {marker, ProcessLookup::found(1005, std::nullopt), Verdict::arguments_unreadable, MarkerState::alive},
      {marker, ProcessLookup::found(1002, false), Verdict::ended, MarkerState::ended},
      {marker, ProcessLookup::found(5, false), Verdict::ended, MarkerState::ended},
      {marker, ProcessLookup::notFound(), Verdict::ended, MarkerState::ended},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> asked;
    const Verdict verdict = MarkerOwner::judge(c.content, [&](std::int32_t pid) {
      asked.push_back(pid);
      return c.lookup;
    });
    const std::string label = (c.content ? *c.content : "none") + " verdict " + std::to_string(int(c.verdict));
    EXPECT_EQ(verdict, c.verdict) << label;
    // Doubt counts as alive: a failed lookup or a missing start time keeps the owner in place, and
    // only the verdict ended declares it gone.
    EXPECT_EQ(MarkerOwner::state_of(verdict), c.state) << label;
    // A malformed marker yields no process id, so the lookup must not be called at all; otherwise
    // it is asked once, for 4242.
    EXPECT_EQ(asked, c.verdict == Verdict::malformed ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{4242})
        << label;
  }
}

// ---- the run, through fake dependencies

// A store that takes a key but gives back another one.
class GarblingStore : public MemorySecretStore {
 public:
  // Drops the first character, so "old-key" is stored as "ld-key" although the write reports
  // success. The secret must not be empty, as substr(1) would throw.
  std::int32_t write(const std::string& secret) override { return MemorySecretStore::write(secret.substr(1)); }
};

enum class Marker { absent, alive, ended, unreadable };

class MigrationTest : public ::testing::Test {
 protected:
  // Has to equal the id in the text that set_marker() writes, because the fake processLookup
  // checks it.
  static constexpr std::int32_t kOwner = 4242;

  // The unreadable text differs by one blank before the line feed, which the parser refuses. Its
  // lookup finds no process, so a migration that looked the owner up anyway would take it for
  // ended and clean up too early. The live owner started at 1001, close enough to the marker's
  // 1000 to be the same process.
  void set_marker(Marker marker) {
    if (marker == Marker::absent) return;
    support.write("successor-pending", marker == Marker::unreadable ? "4242 1000 \n" : "4242 1000\n");
    owner = marker == Marker::alive ? ProcessLookup::found(1001, false) : ProcessLookup::notFound();
  }
  bool marker_left() const { return std::filesystem::exists(support / "successor-pending"); }

  // A predecessor installation that exists.
  void set_bundle() {
    // The folder has to be real, since a bundle path with nothing behind it is not offered for the
    // trash.
    std::filesystem::create_directories(install / "Quorvane Companion.app");
    bundle = install / "Quorvane Companion.app";
  }

  // The store that receives the key is a parameter, so that a test can pass one that misbehaves.
  // The lambdas read the fixture's members when they are called, so changes made between two
  // migrate() calls take effect.
  LegacyMigrationDeps deps(SecretStore& own_store) {
    return LegacyMigrationDeps{
        .supportDirectory = support.path(),
        .defaults = defaults,
        .legacyDefaults =
            [this] {
              ++legacy_defaults_reads;
              return legacy_defaults;
            },
        .newStore = own_store,
        .legacyStore = legacy_store,
        .remember = [this](const std::string& key) { remembered.push_back(key); },
        .legacyBundleURL = [this] { return bundle; },
        .legacyRunning =
            [this] {
              ++running_checks;
              // With running_for at 3, checks one to three answer true and the fourth false. The
              // counter is not reset between migrate() calls.
              return running_checks <= running_for;
            },
        .terminateLegacy = [this] { ++terminations; },
        .sleep =
            [this](double seconds, std::function<void()> resume) {
              // 0.5 seconds become 500 ms on the virtual executor, so the waits cost no real time
              // and the tests can compare them exactly.
              sleeps.push_back(seconds);
              executor.post_after(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), std::move(resume));
            },
        .notifyQuitFailed =
            [this](std::function<void()> dismissed) {
              ++quit_alerts;
              // The alert is dismissed three virtual seconds later, so a migration that answered
              // without waiting for that would be given away by the time of its answer.
              executor.post_after(3s, std::move(dismissed));
            },
        .processLookup =
            [this](std::int32_t pid) {
              EXPECT_EQ(pid, kOwner);
              return owner;
            },
    };
  }

  // Runs the migration to its end (moving the virtual clock as far as it waits).
  MigrationOutcome migrate() { return migrate_with(new_store); }
  // Only the log is cleared, so it holds the lines of this run alone while stores, state, marker
  // and counters carry over. The outcome comes through a callback, and 60 virtual seconds are well
  // above the longest wait in these tests. If no outcome came, the expectation fails and `blocked`
  // is returned so that the test can go on.
  MigrationOutcome migrate_with(SecretStore& store) {
    std::optional<MigrationOutcome> outcome;
    log.clear();
    LegacyMigration::run(
        deps(store), [&](MigrationOutcome o) { outcome = std::move(o); },
        [this](std::string_view line) { log.emplace_back(line); });
    executor.advance(60s);
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(MigrationOutcome::blocked());
  }

  // nullopt means that no state is stored, which the migration treats as a first run.
  std::optional<std::string> state() const { return defaults.text("migration.v1"); }

  test::TempDir support;
  test::TempDir install;
  test::VirtualExecutor executor;
  MemorySettingsStore defaults;
  MemorySecretStore new_store;
  MemorySecretStore legacy_store;
  std::optional<LegacyDefaults> legacy_defaults;
  // Kept apart from the folder on disk, so that a test can name a bundle which does not exist.
  std::optional<std::filesystem::path> bundle;
  ProcessLookup owner = ProcessLookup::notFound();
  int running_for = 0;  // legacyRunning answers true this many times
  int running_checks = 0;
  int terminations = 0;
  int quit_alerts = 0;
  int legacy_defaults_reads = 0;
  std::vector<double> sleeps;
  std::vector<std::string> remembered;
  std::vector<std::string> log;
};

// One row holds the situation before a single migration and what must be true after it. `copy` is
// the word expected in the final log line, and `trash` tells whether the outcome must carry the
// bundle.
struct RunCase {
  const char* name;
  std::optional<std::string> stored;
  Marker marker;
  bool new_key;
  bool legacy_key;
  bool bundle;
  // Expected:
  std::optional<std::string> state_after;
  const char* copy;
  bool trash;
  bool legacy_key_left;
  bool marker_left;
};

// GoogleTest finds this function by its name and argument type and then prints the row's name on
// failure instead of its raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class MigrationStates : public MigrationTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(MigrationStates, StateCopyCleanupAndTrashFollowTheStoredStateAndTheMarker) {
  const RunCase& c = GetParam();
  if (c.stored) defaults.set("migration.v1", *c.stored);
  set_marker(c.marker);
  if (c.new_key) new_store.set_stored("own-key");
  if (c.legacy_key) legacy_store.set_stored("old-key");
  if (c.bundle) set_bundle();
  // Old settings exist in each row, which is why a first run with neither key nor bundle still
  // ends in "done" and not in "nothing".
  legacy_defaults = LegacyDefaults{{"server", std::string("https://old.example")}};

  const MigrationOutcome outcome = migrate();

  EXPECT_EQ(outcome.kind, MigrationOutcome::Kind::proceed);
  EXPECT_EQ(outcome.trash, c.trash ? bundle : std::nullopt);
  EXPECT_EQ(state(), c.state_after);
  EXPECT_EQ(legacy_store.stored().has_value(), c.legacy_key_left);
  EXPECT_EQ(marker_left(), c.marker_left);
  if (std::string(c.copy) == "copied") {
    EXPECT_EQ(new_store.stored(), "old-key");
    EXPECT_EQ(remembered, std::vector<std::string>{"old-key"});
  } else {
    // Without a copy the new store must be just as the row began: holding its own key or empty.
    EXPECT_EQ(new_store.stored(), c.new_key ? std::optional<std::string>("own-key") : std::nullopt);
  }
  // Rebuilds the final log line from the row. It names the state before the run, not after, and an
  // unknown value such as "v2" appears as "none".
  std::string expected = "Quorvane Code migration: marker ";
  expected += c.marker == Marker::absent ? "absent" : c.marker == Marker::alive ? "alive"
              : c.marker == Marker::ended ? "ended" : "unreadable";
  expected += " state ";
  expected += c.stored && migration_state_from(*c.stored) ? *c.stored : "none";
  expected += " copy ";
  expected += c.copy;
  expected += " trash ";
  expected += c.trash ? "true" : "false";
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), expected);
}

// A first run copies whatever the marker says, but with a live owner or an unreadable marker the
// old key and the marker stay and no trash is offered, hence "cleanup-pending". That clean-up
// later needs a gone owner and a key in the new store; without the key, an ended owner's marker is
// removed and nothing else. "done" and "nothing" touch only the marker. A start from
// "keychain-skipped" tries the copy again unless the owner is alive, and does not offer the trash.
INSTANTIATE_TEST_SUITE_P(
    Table, MigrationStates,
    ::testing::Values(
        // First runs (no state).
        RunCase{"OnlySettingsToCopy", {}, Marker::absent, false, false, false, "done", "noLegacyKey", false, false, false},
        RunCase{"KeyCopiedAndCleanedUp", {}, Marker::absent, false, true, true, "done", "copied", true, false, false},
        RunCase{"OwnKeyKeptPredecessorsDeleted", {}, Marker::absent, true, true, true, "done", "notNeeded", true, false,
                false},
        RunCase{"AliveOwnerCopiesButKeepsEverything", {}, Marker::alive, false, true, true, "cleanup-pending", "copied",
                false, true, true},
        RunCase{"UnreadableMarkerCountsAsAlive", {}, Marker::unreadable, false, true, true, "cleanup-pending", "copied",
                false, true, true},
        RunCase{"EndedOwnerCleansUpAndRemovesMarker", {}, Marker::ended, false, true, true, "done", "copied", true,
                false, false},
        RunCase{"UnknownStateIsAFirstRun", std::string("v2"), Marker::absent, false, true, false, "done", "copied",
                false, false, false},
        // A cleanup left for later.
        RunCase{"PendingWhileOwnerAlive", std::string("cleanup-pending"), Marker::alive, true, true, true,
                "cleanup-pending", "notNeeded", false, true, true},
        RunCase{"PendingWhileMarkerUnreadable", std::string("cleanup-pending"), Marker::unreadable, true, true, true,
                "cleanup-pending", "notNeeded", false, true, true},
        RunCase{"PendingOwnerEndedCleansUp", std::string("cleanup-pending"), Marker::ended, true, true, true, "done",
                "notNeeded", true, false, false},
        RunCase{"PendingNoMarkerCleansUp", std::string("cleanup-pending"), Marker::absent, true, true, true, "done",
                "notNeeded", true, false, false},
        RunCase{"PendingEndedWithoutKeyOnlyRemovesMarker", std::string("cleanup-pending"), Marker::ended, false, true,
                true, "cleanup-pending", "notNeeded", false, true, false},
        RunCase{"PendingNoMarkerWithoutKeyDoesNothing", std::string("cleanup-pending"), Marker::absent, false, true,
                true, "cleanup-pending", "notNeeded", false, true, false},
        // Final states only tidy the marker.
        RunCase{"DoneRemovesEndedMarker", std::string("done"), Marker::ended, false, true, true, "done", "notNeeded",
                false, true, false},
        RunCase{"DoneLeavesLiveMarker", std::string("done"), Marker::alive, false, true, true, "done", "notNeeded",
                false, true, true},
        RunCase{"NothingStaysNothing", std::string("nothing"), Marker::absent, false, true, true, "nothing",
                "notNeeded", false, true, false},
        // A failed copy is tried again while the predecessor's key exists.
        RunCase{"SkippedKeyCopiedOnRetry", std::string("keychain-skipped"), Marker::absent, false, true, true, "done",
                "copied", false, false, false},
        RunCase{"SkippedOwnKeyMeanwhile", std::string("keychain-skipped"), Marker::ended, true, true, true, "done",
                "notNeeded", false, false, false},
        RunCase{"SkippedPredecessorKeyGone", std::string("keychain-skipped"), Marker::absent, false, false, true, "done",
                "noLegacyKey", false, false, false},
        RunCase{"SkippedWaitsForLiveOwner", std::string("keychain-skipped"), Marker::alive, false, true, true,
                "keychain-skipped", "notNeeded", false, true, true}),
    [](const ::testing::TestParamInfo<RunCase>& row) { return std::string(row.param.name); });

TEST_F(MigrationTest, DefaultsAreCopiedWithoutOverwritingAndKeepTheirKinds) {
  defaults.set("server", std::string("https://mine.example"));
  legacy_defaults = LegacyDefaults{
      {"server", std::string("https://old.example")},
      {"browserEnabled", true},
      {"lastFolders", std::vector<std::string>{"/home/u/a"}},
      {"unrelated", std::string("x")},
  };
  migrate();
  // server was already set and keeps its value, and "unrelated" is not among the names that are
  // copied. The boolean and the list arrive in their own types, not as text.
  EXPECT_EQ(defaults.values(), (std::map<std::string, SettingValue>{
                                   {"server", std::string("https://mine.example")},
                                   {"browserEnabled", true},
                                   {"lastFolders", std::vector<std::string>{"/home/u/a"}},
                                   {"migration.v1", std::string("done")},
                               }));
}

TEST_F(MigrationTest, PredecessorWithoutDefaultsBundleOrKeyLeavesNothing) {
  // A setting that is not copied does not count as something to migrate, so with no key and no
  // bundle the state becomes "nothing" instead of "done".
  legacy_defaults = LegacyDefaults{{"unrelated", std::string("x")}};
  const auto outcome = migrate();
  EXPECT_EQ(outcome, MigrationOutcome::proceed());
  EXPECT_EQ(state(), "nothing");
  EXPECT_EQ(log, std::vector<std::string>{"Quorvane Code migration: marker absent state none copy noLegacyKey trash false"});
}

TEST_F(MigrationTest, BundleThatNoLongerExistsIsNoTrashCandidate) {
  // The path is set without set_bundle(), so no folder stands behind it.
  bundle = install / "Quorvane Companion.app";
  const auto outcome = migrate();
  EXPECT_EQ(outcome, MigrationOutcome::proceed());
  EXPECT_EQ(state(), "nothing");
}

TEST_F(MigrationTest, FailedSaveIsRememberedSkippedAndTriedAgainAtTheNextLaunch) {
  legacy_store.set_stored("old-key");
  new_store.fail_writes(kSecretLocked);
  migrate();
  // The key is passed on although saving it failed, so this process has it. The state
  // "keychain-skipped" makes the next launch try again, and until then the predecessor's store
  // holds the only stored copy.
  EXPECT_EQ(remembered, std::vector<std::string>{"old-key"});
  EXPECT_EQ(state(), "keychain-skipped");
  EXPECT_EQ(legacy_store.stored(), "old-key");
  EXPECT_EQ(log.back(), "Quorvane Code migration: marker absent state none copy failed trash false");

  // Still failing: nothing changes.
  migrate();
  EXPECT_EQ(state(), "keychain-skipped");
  EXPECT_EQ(legacy_store.stored(), "old-key");

  new_store.fail_writes(std::nullopt);
  migrate();
  EXPECT_EQ(new_store.stored(), "old-key");
  EXPECT_EQ(state(), "done");
  EXPECT_FALSE(legacy_store.stored().has_value());
  // The log was cleared before this third run, so the two failed ones left no lines here. The old
  // item is deleted only in the run whose copy succeeded, and that is logged before the summary.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Quorvane Code migration: legacy keychain item delete ok (OSStatus 0)",
                     "Quorvane Code migration: marker absent state keychain-skipped copy copied trash false",
                 }));
}

TEST_F(MigrationTest, ReadBackThatDiffersFromTheKeyIsAFailedCopy) {
  GarblingStore garbling;
  legacy_store.set_stored("old-key");
  set_bundle();
  const auto outcome = migrate_with(garbling);
  // The write reported success, so the mismatch shows only when the key is read back; the write's
  // own answer does not prove a copy.
  EXPECT_EQ(garbling.stored(), "ld-key");
  EXPECT_EQ(remembered, std::vector<std::string>{"old-key"});
  EXPECT_EQ(state(), "keychain-skipped");
  EXPECT_EQ(legacy_store.stored(), "old-key") << "the predecessor's key stays while the copy is not safe";
  // On this first run the bundle is offered in spite of the failed copy. Retries from
  // "keychain-skipped" do not offer it, as the table of rows shows.
  EXPECT_EQ(outcome.trash, bundle);
}

TEST_F(MigrationTest, UnreadablePredecessorKeyIsAFailedCopyWithNothingRemembered) {
  legacy_store.set_stored("old-key");
  legacy_store.fail_reads(kSecretUnavailable);
  migrate();
  EXPECT_TRUE(remembered.empty());
  // A key exists but could not be read, so nothing can be remembered. Treating this as no key
  // would end in "done" or "nothing" and stop further attempts.
  EXPECT_EQ(state(), "keychain-skipped");
  EXPECT_FALSE(new_store.stored().has_value());
}

TEST_F(MigrationTest, EmptyPredecessorKeyIsNoKey) {
  // An item holding an empty text differs from no item, yet it is handled the same way: there is
  // no copy and no retry.
  legacy_store.set_stored("");
  migrate();
  EXPECT_TRUE(remembered.empty());
  EXPECT_EQ(state(), "nothing");
}

TEST_F(MigrationTest, FailedDeleteIsLoggedWithItsStatusAndChangesNothingElse) {
  legacy_store.set_stored("old-key");
  legacy_store.fail_removes(kSecretUnavailable);
  migrate();
  // The key is already copied, so a failed delete leaves a surplus item behind without holding
  // back "done". From "done" a later launch only tidies the marker, so the delete is not tried
  // again.
  EXPECT_EQ(state(), "done");
  EXPECT_EQ(log.front(), "Quorvane Code migration: legacy keychain item delete failed (OSStatus -25291)");
  EXPECT_EQ(legacy_store.stored(), "old-key");
}

TEST_F(MigrationTest, AliveOwnerThenEndedOwnerFinishesTheCleanupAndOffersTheTrash) {
  set_marker(Marker::alive);
  set_bundle();
  legacy_store.set_stored("old-key");
  auto outcome = migrate();
  EXPECT_EQ(outcome, MigrationOutcome::proceed());
  // While the owner lives, the key is copied but nothing is removed and no trash is offered.
  EXPECT_EQ(state(), "cleanup-pending");
  EXPECT_EQ(new_store.stored(), "old-key");
  EXPECT_EQ(legacy_store.stored(), "old-key");

  // The marker file is unchanged, but its process is now gone, so the second launch may finish the
  // clean-up.
  owner = ProcessLookup::notFound();
  outcome = migrate();
  EXPECT_EQ(outcome, MigrationOutcome::proceed(bundle));
  EXPECT_EQ(state(), "done");
  EXPECT_FALSE(legacy_store.stored().has_value());
  EXPECT_FALSE(marker_left());

  // The kept installation is not offered again.
  EXPECT_EQ(migrate(), MigrationOutcome::proceed());
}

TEST_F(MigrationTest, PredecessorThatQuitsIsWaitedForThenMigrated) {
  running_for = 3;
  legacy_store.set_stored("old-key");
  const auto outcome = migrate();
  EXPECT_EQ(outcome.kind, MigrationOutcome::Kind::proceed);
  EXPECT_EQ(terminations, 1);
  // Checks one to three answer true and are each followed by half a second of waiting; the fourth
  // answers false and the migration goes on. Quitting is requested just once, not at each check.
  EXPECT_EQ(sleeps, std::vector<double>(3, 0.5));
  EXPECT_EQ(state(), "done");
  EXPECT_EQ(new_store.stored(), "old-key");
}

TEST_F(MigrationTest, PredecessorThatKeepsRunningBlocksAfterTenWaitsAndChangesNothing) {
  running_for = 1000;
  legacy_store.set_stored("old-key");
  legacy_defaults = LegacyDefaults{{"server", std::string("https://old.example")}};
  set_marker(Marker::ended);
  set_bundle();
  std::optional<MigrationOutcome> outcome;
  std::optional<std::chrono::milliseconds> answered;
  // run() is called directly instead of through migrate(), because the test must look at the
  // outcome before the clock moves and note the time at which the answer arrives.
  LegacyMigration::run(
      deps(new_store),
      [&](MigrationOutcome o) {
        outcome = o;
        answered = executor.elapsed();
      },
      [this](std::string_view line) { log.emplace_back(line); });
  EXPECT_FALSE(outcome.has_value()) << "the migration waits on the main loop, never blocking it";
  executor.advance(60s);

  EXPECT_EQ(outcome, MigrationOutcome::blocked());
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(sleeps, std::vector<double>(10, 0.5));
  // One check before the request to quit, then one after each of the ten waits.
  EXPECT_EQ(running_checks, 11);
  EXPECT_EQ(quit_alerts, 1);
  EXPECT_EQ(answered, 8000ms) << "ten waits of 0.5 s, then the alert until it is dismissed";
  EXPECT_EQ(log, std::vector<std::string>{"Quorvane Code migration: legacy app did not quit — blocked"});
  EXPECT_FALSE(state().has_value());
  // The block comes before any copying or cleaning: the old settings were not even read, and the
  // marker stays although its owner has ended.
  EXPECT_EQ(legacy_defaults_reads, 0);
  EXPECT_FALSE(defaults.contains("server"));
  EXPECT_EQ(legacy_store.stored(), "old-key");
  EXPECT_FALSE(new_store.stored().has_value());
  EXPECT_TRUE(marker_left());
}

// ---- the trash offer

class TrashOfferTest : public ::testing::Test {
 protected:
  // The modal runs through AppTermination, so a request to quit can keep the offer from appearing.
  // An alert is flattened into one name of the form "message | informative [button] [button]",
  // with each text shown as its key in angle brackets, so a single comparison covers the keys used
  // and the order of the buttons.
  TrashOfferDeps deps() {
    return TrashOfferDeps{
        .runModal = [this](ModalOp op, std::function<void(int)> done) { termination.run_modal(op, done); },
        .makeAlert =
            [this](const std::string& message, const std::string& informative, const std::vector<std::string>& buttons) {
              std::string name = message + " | " + informative;
              for (const auto& b : buttons) name += " [" + b + "]";
              return modals.modal(name);
            },
        .text = [](std::string_view key) { return "<" + std::string(key) + ">"; },
        .move_to_trash =
            [this](const std::filesystem::path& path) {
              trashed.push_back(path.string());
              return trash_works;
            },
        .log = [this](std::string_view line) { log.emplace_back(line); },
    };
  }

  test::VirtualExecutor executor;
  test::FakeModals modals;
  // Built from the two members above, so they have to stay declared before it.
  AppTermination termination{executor, modals, [] {}};
  std::vector<std::string> trashed;
  std::vector<std::string> log;
  bool trash_works = true;
};

TEST_F(TrashOfferTest, AsksWithTheTwoButtonsAndMovesOnlyOnTheFirst) {
  // 1000 answers with the first button, which moves the folder. The other answers, an aborted
  // dialog included, must leave it alone.
  for (const int response : {1000, 1001, kModalAbort, 0}) {
    trashed.clear();
    LegacyMigration::offerTrash("/opt/Quorvane Companion.app", deps());
    // The executor has to run before there is an open dialog to inspect and answer.
    executor.run_ready();
    ASSERT_EQ(modals.open_name(),
              "<migration.trash.title> | <migration.trash.body> [<migration.trash.move>] [<migration.trash.keep>]");
    modals.answer(response);
    EXPECT_EQ(trashed, response == 1000 ? std::vector<std::string>{"/opt/Quorvane Companion.app"}
                                        : std::vector<std::string>{})
        << response;
  }
  // Neither a refusal nor a successful move is logged, so four answers leave the log empty.
  EXPECT_TRUE(log.empty());
}

TEST_F(TrashOfferTest, FailedMoveIsLogged) {
  trash_works = false;
  LegacyMigration::offerTrash("/opt/Quorvane Companion.app", deps());
  executor.run_ready();
  modals.answer(1000);
  EXPECT_EQ(log, std::vector<std::string>{"Quorvane Code migration: trash failed"});
}

TEST_F(TrashOfferTest, NotShownAfterAQuitRequest) {
  // The request has to come before the offer. With quitting under way the dialog is not shown, and
  // without an answer nothing is moved.
  termination.request();
  LegacyMigration::offerTrash("/opt/Quorvane Companion.app", deps());
  executor.run_ready();
  EXPECT_TRUE(modals.shown().empty());
  EXPECT_TRUE(trashed.empty());
}

// ---- the predecessor's installation

TEST(LegacyBundleTest, OwnInstallationIsTheAppFolderAboveBin) {
  // The program must lie in a bin folder directly below a folder with a name ending in .app. A
  // plain build folder, a program outside bin, and a folder called just ".app" give no
  // installation.
  EXPECT_EQ(LegacyBundleLocator::own_bundle("/home/u/.local/opt/Quorvane Code.app/bin/qvn-companion"),
            std::filesystem::path("/home/u/.local/opt/Quorvane Code.app"));
  EXPECT_EQ(LegacyBundleLocator::own_bundle("/work/build/bin/qvn-companion"), std::nullopt);
  EXPECT_EQ(LegacyBundleLocator::own_bundle("/opt/X.app/qvn-companion"), std::nullopt);
  EXPECT_EQ(LegacyBundleLocator::own_bundle("/opt/.app/bin/qvn-companion"), std::nullopt);
}

TEST(LegacyBundleTest, PredecessorIsFoundBesideOnlyWithAManifestNamingItsIdentifier) {
  const test::TempDir dir;
  const auto ours = dir / "Quorvane Code.app";
  const auto theirs = dir / "Quorvane Companion.app";
  std::filesystem::create_directories(ours);
  EXPECT_EQ(LegacyBundleLocator::url(ours), std::nullopt) << "no folder";
  std::filesystem::create_directories(theirs);
  EXPECT_EQ(LegacyBundleLocator::url(ours), std::nullopt) << "no manifest";
  // The contents run from empty and broken JSON to a wrong top-level type, an id that is no text,
  // another program's id, and the right id under the wrong member. Each must give nullopt, not an
  // exception.
  for (const std::string manifest : {"", "{", "[]", R"({"id": 5})", R"({"id": "com.quorvane.code"})",
                                     R"({"name": "com.quorvane.companion"})"}) {
    dir.write("Quorvane Companion.app/manifest.json", manifest);
    EXPECT_EQ(LegacyBundleLocator::url(ours), std::nullopt) << manifest;
  }
  // Further members such as the version do not matter; the id decides.
  dir.write("Quorvane Companion.app/manifest.json", R"({"id": "com.quorvane.companion", "version": "1.4.2"})");
  EXPECT_EQ(LegacyBundleLocator::url(ours), theirs);

  // A link in its place, to a folder holding the right manifest, is no predecessor.
  std::filesystem::rename(theirs, dir / "broad");
  std::filesystem::create_directory_symlink(dir / "broad", theirs);
  EXPECT_EQ(LegacyBundleLocator::url(ours), std::nullopt) << "a linked folder";
  // It is still the predecessor, reached through a link: its processes are waited for.
  EXPECT_EQ(LegacyBundleLocator::linked(ours), std::filesystem::canonical(dir / "broad"));
  // Changing the manifest behind the link is enough to turn the answer, so linked() checks the id
  // at the target and not just that a link exists.
  dir.write("broad/manifest.json", R"({"id": "com.other"})");
  EXPECT_EQ(LegacyBundleLocator::linked(ours), std::nullopt) << "a link to another program's folder";
  // remove() deletes the link itself and leaves the folder it points to, which frees the name for
  // a plain folder.
  std::filesystem::remove(theirs);
  std::filesystem::create_directories(theirs);
  EXPECT_EQ(LegacyBundleLocator::linked(ours), std::nullopt) << "no link";
}

}  // namespace
}  // namespace qvn::app
