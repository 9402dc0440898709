/*
 * Adapts the bridge library, the process environment and the guarded thread start to plain
 * functions; no state is kept between calls, a failed host start returns its error and a failed
 * lookup an absent value.
 */
#include "app/helper_services.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/fault.hpp"
#include "ffi/bridge_host.hpp"
#include "ffi/common_rules.hpp"
#include "ffi/endpoints.hpp"

namespace qvn::app::helper_services {

HostStarter bridge_host_starter() {
  return [](const ffi::HostConfig& config, const std::string& key,
            std::shared_ptr<ffi::HostListener> listener) -> Expected<HostHandle, ffi::HostStartError> {
    auto started = ffi::BridgeHost::start(config, key, std::move(listener));
    if (!started) return unexpected(started.error());
    return HostHandle(std::make_shared<ffi::BridgeHost>(std::move(*started)));
  };
}

std::optional<std::string> resolve_web_url(const std::string& server) {
  const auto endpoints = ffi::resolve_endpoints(server);
  if (!endpoints) return std::nullopt;
  return endpoints->webUrl;
}

// The thread is detached, so nothing can join it: the work must own or share whatever it uses.
void run_on_worker_thread(std::function<void()> work) { fault::spawn_thread(std::move(work)).detach(); }

std::optional<std::string> environment_value(const std::string& name) {
  // A variable set to the empty text gives an empty string; only an unset one is absent.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> real_path(const std::string& path) {
  return ffi::real_path(path);
}

}  // namespace qvn::app::helper_services
