#pragma once
// The updater with its real dependencies on Linux: requests and checks on worker threads, the
// alerts through the modal queue, the running program's installed folder, the private update
// folder in the support folder, the key built into this program, the stored API key and the
// detached start of the replace script.

#include <functional>

#include "app/app_termination.hpp"
#include "app/executor.hpp"
#include "app/keychain.hpp"
#include "app/l10n.hpp"
#include "app/updater.hpp"

namespace qvn::app {

// What the updater uses of the running application; all must outlive the updater.
struct UpdaterContext {
  Executor& executor;
  AppTermination& termination;
  QuitHosts& hosts;
  // Lets the hosts start again and reconnects the folders.
  std::function<void()> restart_hosts;
  Keychain& keychain;
  const Localizer& texts;
};

UpdaterDeps live_updater_dependencies(const UpdaterContext& context);

}  // namespace qvn::app
