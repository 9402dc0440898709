/*
 * Fills the updater's dependencies from the running application and the process helpers; version,
 * bundle, update folder, public key, swap tool, handoff path and process id are taken once, at
 * this call, while helpers named without parentheses are handed over to be called later.
 */
#include "app/qt/live_updater.hpp"

#include <unistd.h>

#include "app/app_identity.hpp"
#include "app/helper_services.hpp"
#include "app/key_handoff.hpp"
#include "app/qt/live_migration.hpp"
#include "app/update_verify.hpp"

namespace qvn::app {

UpdaterDeps live_updater_dependencies(const UpdaterContext& context) {
  // The apiKey lambda refers to the keychain itself through this, not to `context`, so the context
  // record may be gone when the key is asked for, but the keychain must still exist.
  Keychain& keychain = context.keychain;
  return UpdaterDeps{
      .executor = context.executor,
      .termination = context.termination,
      .hosts = context.hosts,
      .restart_hosts = context.restart_hosts,
      .texts = context.texts,
      .makeAlert = make_alert,
      .run_in_background = helper_services::run_on_worker_thread,
      .environment = helper_services::environment_value,
      .currentVersion = std::string(AppIdentity::version()),
      .bundle = updater_process::running_bundle(),
      .writable = updater_process::writable,
      .update_folder = updater_process::update_folder(),
      .public_key = update_verify::built_in_key(),
      .swap_tool = updater_process::swap_tool(),
      // The key as this process knows it: the keyring is not asked again on the way out.
      .apiKey = [&keychain] { return keychain.cached(); },
      .key_handoff = KeyHandoff::default_path(),
      .process_id = static_cast<long>(::getpid()),
      .spawn = update_launch::spawn_detached,
      .epoch_seconds = updater_process::epoch_seconds,
  };
}

}  // namespace qvn::app
