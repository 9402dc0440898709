// The core's side of the browser slot: what dispatch, task_end and the connection ask of the
// attached browser.

#include "core/core_browser.hpp"

#include "core/core.hpp"

namespace qvn {

bool BridgeCore::browser_user_control() const { return browser_ && browser_->is_user_control(); }

void BridgeCore::close_browser_task(const std::optional<std::string>& task_id) const {
  if (browser_) browser_->start_close_task(task_id);
}

boost::asio::awaitable<BridgeCore::Routed> BridgeCore::handle_browser(const Request& /*request*/) const {
  // The browser does not run action lists yet: every request is refused the same way, whatever
  // its actions.
  co_return unexpected(std::string(constants::kNoBrowser));
}

}  // namespace qvn
