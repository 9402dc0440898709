/*
 * Checks the order of the launch steps, using callbacks that append a name to one shared list
 * which the tests then compare. LaunchSequence::run does the handoff and the set-up before it
 * returns, then leaves the log line and the migration to a later turn of the executor. The rest
 * follows from the migration's finish callback, one virtual second later. The outcome passed to it
 * decides whether the app connects and offers the trash.
 */
#include "app/launch_sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<std::string>;

class LaunchSequenceTest : public ::testing::Test {
 protected:
  // The migration answers after a second, as a real one waiting for its predecessor would.
  LaunchSteps steps(KeyHandoff::Result handoff, MigrationOutcome outcome) {
    // Some callbacks run after run() and this function have returned, so handoff and outcome are
    // captured by value, and the fixture behind `this` must still exist.
    return LaunchSteps{
        .consume_key_handoff = [this, handoff] { done.push_back("handoff"); return handoff; },
        .become_tray_only = [this] { done.push_back("tray-only"); },
        .attach_notification_handler = [this] { done.push_back("notification-handler"); },
        .migrate =
            [this, outcome](std::function<void(MigrationOutcome)> finish) {
              done.push_back("migrate");
              // The answer comes later instead of inside migrate, so a step that did not wait for
              // it would be recorded between "migrate" and "migrated".
              executor.post_after(1s, [this, outcome, finish] {
                done.push_back("migrated");
                finish(outcome);
              });
            },
        .reconnect = [this] { done.push_back("reconnect"); },
        .request_notification_permission = [this] { done.push_back("notification-permission"); },
        .offer_trash = [this](const std::filesystem::path& p) { done.push_back("offer-trash " + p.string()); },
        .schedule_update_check = [this] { done.push_back("update-check"); },
        .log = [this](std::string_view line) { done.push_back("log " + std::string(line)); },
    };
  }

  test::VirtualExecutor executor;
  Steps done;
};

TEST_F(LaunchSequenceTest, HandoffAndSetUpRunAtOnceTheRestAfterTheMigration) {
  LaunchSequence::run(steps(KeyHandoff::Result::received, MigrationOutcome::proceed()), executor);
  // The executor has not run yet, so these are the steps that run() performs itself.
  EXPECT_EQ(done, (Steps{"handoff", "tray-only", "notification-handler"}));
  executor.run_ready();
  EXPECT_EQ(done.back(), "migrate");
  executor.advance(1s);
  EXPECT_EQ(done, (Steps{"handoff", "tray-only", "notification-handler", "log Quorvane Code launch: key handoff received",
                         "migrate", "migrated", "reconnect", "notification-permission", "update-check"}));
}

TEST_F(LaunchSequenceTest, TrashOfferComesAfterOneTurnAndBeforeTheUpdateCheck) {
  LaunchSequence::run(steps(KeyHandoff::Result::not_received, MigrationOutcome::proceed("/opt/Quorvane Companion")),
                      executor);
  // One second is enough: the turn that starts the migration runs at time zero, so its answer
  // falls due exactly at the end of this advance.
  executor.advance(1s);
  EXPECT_EQ(done, (Steps{"handoff", "tray-only", "notification-handler",
                         "log Quorvane Code launch: key handoff notReceived", "migrate", "migrated", "reconnect",
                         "notification-permission", "offer-trash /opt/Quorvane Companion", "update-check"}));
}

TEST_F(LaunchSequenceTest, BlockedMigrationConnectsNothingAndAsksNothingButChecksForUpdates) {
  LaunchSequence::run(steps(KeyHandoff::Result::not_received, MigrationOutcome::blocked()), executor);
  executor.advance(1s);
  EXPECT_EQ(done, (Steps{"handoff", "tray-only", "notification-handler",
                         "log Quorvane Code launch: key handoff notReceived", "migrate", "migrated", "update-check"}));
  executor.advance(10s);
  // Ten more seconds add nothing to the seven entries, so reconnect and the permission request
  // were left out, not just delayed.
  EXPECT_EQ(done.size(), 7u);
}

}  // namespace
}  // namespace qvn::app
