// The core's side of the browser slot: what dispatch, task_end and the connection ask of the
// attached browser.

#include "core/core_browser.hpp"

#include "core/core.hpp"

namespace qvn {

bool BridgeCore::browser_user_control() const {
  // Nobody can take over a browser that runs nothing.
  return false;
}

void BridgeCore::close_browser_task(const std::optional<std::string>& /*task_id*/) const {
  // A task holds browser state only while runs of it went through the browser; none can yet.
}

boost::asio::awaitable<BridgeCore::Routed> BridgeCore::handle_browser(const Request& /*request*/) const {
  // Without a browser that can run actions, every request is refused the same way, whatever its
  // actions.
  co_return unexpected(std::string(constants::kNoBrowser));
}

}  // namespace qvn
