// The start with the host's own serve function, apart from the rest of the handle so that code
// that starts hosts with another serve function links without the host runtime.
#include "ffi/bridge_host.hpp"

#include "host/serve.hpp"

namespace qvn::ffi {

Expected<BridgeHost, HostStartError> BridgeHost::start(HostConfig config, std::string api_key,
                                                      std::shared_ptr<HostListener> listener) {
  const serve::ServeFn serve = [](serve::ServeArgs args) { return serve::serve_with(std::move(args)); };
  return start_with(serve, std::move(config), std::move(api_key), std::move(listener));
}

}  // namespace qvn::ffi
