#include "app/launch_sequence.hpp"

#include <memory>
#include <string>
#include <utility>

namespace qvn::app {

namespace {

void after_migration(const std::shared_ptr<const LaunchSteps>& steps, Executor& executor,
                     const MigrationOutcome& outcome) {
  if (outcome.kind == MigrationOutcome::Kind::blocked) {
    // The predecessor did not quit: connect nothing, ask nothing, only look for updates.
    steps->schedule_update_check();
    return;
  }
  steps->reconnect();
  steps->request_notification_permission();
  if (!outcome.trash) {
    steps->schedule_update_check();
    return;
  }
  // The offer waits for one turn of the main loop, so the state the folders produced is shown first.
  executor.post([steps, trash = *outcome.trash] {
    steps->offer_trash(trash);
    steps->schedule_update_check();
  });
}

}  // namespace

void LaunchSequence::run(LaunchSteps launch, Executor& executor) {
  auto steps = std::make_shared<const LaunchSteps>(std::move(launch));
  const KeyHandoff::Result handoff = steps->consume_key_handoff();
  steps->become_tray_only();
  steps->attach_notification_handler();
  executor.post([steps, handoff, &executor] {
    steps->log("Quorvane Code launch: key handoff " + std::string(KeyHandoff::name(handoff)));
    steps->migrate([steps, &executor](MigrationOutcome outcome) { after_migration(steps, executor, outcome); });
  });
}

}  // namespace qvn::app
