// The core's side of the browser slot: what dispatch, task_end, the connection and the host ask
// of the attached browser.

#include "core/core_browser.hpp"

#include "core/core.hpp"

namespace qvn {

bool BridgeCore::browser_user_control() const { return browser_ && browser_->is_user_control(); }

void BridgeCore::set_browser_user_control(bool user) const {
  if (browser_) browser_->set_user_control(user);
}

void BridgeCore::stop_browser() const {
  if (browser_) browser_->request_stop();
}

void BridgeCore::close_browser_task(const std::optional<std::string>& task_id) const {
  if (browser_) browser_->start_close_task(task_id);
}

// A run that happened is a successful tool call whatever its actions did: its own outcome is the
// exit code and the run object in `stdout`. Only a core without a browser fails the call.
boost::asio::awaitable<BridgeCore::Routed> BridgeCore::handle_browser(const BridgeMsg& msg, Folder working) const {
  if (!browser_) co_return unexpected(std::string(constants::kNoBrowser));
  BrowserSpec fields{msg.actions, msg.sitePolicy, msg.approvedHosts, msg.approvedUploads};
  std::optional<std::string> task_id = msg.taskId;
  const std::shared_ptr<BrowserSlot> browser = browser_;
  auto running = browser->run_request(*this, std::move(working), std::move(task_id), std::move(fields));
  BrowserAnswer answer = co_await std::move(running);
  BridgeResult result = BridgeResult::success();
  result.exitCode = answer.ok ? 0 : 1;
  result.stdout = std::move(answer.content);
  if (answer.user_control) result.userControl = true;
  result.policyBlock = std::move(answer.policy_block);
  co_return result;
}

}  // namespace qvn
