#include "app/qt/live_updater.hpp"

#include <unistd.h>

#include "app/app_identity.hpp"
#include "app/helper_services.hpp"
#include "app/key_handoff.hpp"
#include "app/qt/live_migration.hpp"
#include "app/update_verify.hpp"

namespace qvn::app {

UpdaterDeps live_updater_dependencies(const UpdaterContext& context) {
  Keychain& keychain = context.keychain;
  return UpdaterDeps{
      .executor = context.executor,
      .termination = context.termination,
      .hosts = context.hosts,
      .restartHosts = context.restartHosts,
      .texts = context.texts,
      .makeAlert = make_alert,
      .runInBackground = helper_services::run_on_worker_thread,
      .environment = helper_services::environment_value,
      .currentVersion = std::string(AppIdentity::version()),
      .bundle = updater_process::running_bundle(),
      .writable = updater_process::writable,
      .updateFolder = updater_process::update_folder(),
      .publicKey = update_verify::built_in_key(),
      .swapTool = updater_process::swap_tool(),
      // The key as this process knows it: the keyring is not asked again on the way out.
      .apiKey = [&keychain] { return keychain.cached(); },
      .keyHandoff = KeyHandoff::default_path(),
      .processId = static_cast<long>(::getpid()),
      .spawn = update_launch::spawn_detached,
      .epochSeconds = updater_process::epoch_seconds,
  };
}

}  // namespace qvn::app
