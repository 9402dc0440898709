#pragma once
// The real services behind the supervisor's dependencies: the library's host start and endpoint
// resolution, worker threads, the environment and real paths.

#include <functional>
#include <optional>
#include <string>

#include "app/helper_manager.hpp"

namespace qvn::app::helper_services {

// BridgeHost::start, the handle shared.
HostStarter bridge_host_starter();
// The web address of the server from one endpoint discovery (blocks); absent when it failed.
std::optional<std::string> resolve_web_url(const std::string& server);
// Runs the work on a new thread of its own, through the process's guarded thread start.
void run_on_worker_thread(std::function<void()> work);
std::optional<std::string> environment_value(const std::string& name);
// The folder's real path as the host names it; absent when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

}  // namespace qvn::app::helper_services
