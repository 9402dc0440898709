/*
 * Passes each application call to the host loop as one typed command over the sender that
 * run::start gives back. start_with wraps that sender in a shared Handle, and the command methods
 * go through send, which reads the sender from it and turns a refused command into an error.
 * Nothing here waits for the host to act, so success means queued, not carried out.
 */
#include "ffi/bridge_host.hpp"

#include "ffi/run.hpp"

namespace qvn::ffi {

// Sends `HandleDropped` when the last copy of the handle goes; the host loop keeps a sender of
// its own, so the command still arrives.
class BridgeHost::Handle {
 public:
  explicit Handle(serve::Tx tx) : tx_(std::move(tx)) {}
  // A copy would send a second HandleDropped when destroyed, so only the shared_ptr around the
  // Handle is copied.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { tx_.send(host_command::HandleDropped{}); }

  const serve::Tx& tx() const noexcept { return tx_; }

 private:
  serve::Tx tx_;
};

BridgeHost::BridgeHost(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}

Expected<BridgeHost, HostStartError> BridgeHost::start_with(serve::ServeFn serve, HostConfig config,
                                                           std::string api_key,
                                                           std::shared_ptr<HostListener> listener) {
  auto tx = run::start(std::move(serve), std::move(config), std::move(api_key), std::move(listener));
  // No Handle exists yet on this path, so a failed start sends no HandleDropped.
  if (!tx) return unexpected(tx.error());
  return BridgeHost(std::make_shared<const Handle>(std::move(*tx)));
}

template <class Command>
HostCall BridgeHost::send(Command command) const {
  // A moved-from BridgeHost has a null handle_ and reports Stopped, the same as when the sender
  // refuses the command.
  if (!handle_ || !handle_->tx().send(HostCommand(std::move(command)))) return unexpected(HostCallError(HostError::Stopped));
  return std::monostate{};
}

HostCall BridgeHost::answerConfirm(std::uint64_t id, ConfirmChoice choice) {
  // The enum can hold a number that no case stands for. Checking first means that only 1 to 3
  // reach the subtraction: tag 3, refuse, goes out as answer 2.
  const auto checked = confirm_choice_from_tag(static_cast<std::uint64_t>(choice));
  if (!checked) return unexpected(HostCallError(UnexpectedFailure{checked.error()}));
  // The tags count from 1; the answers from 0 (run once, run all, refuse).
  const auto answer = static_cast<ConfirmAnswer>(static_cast<std::uint8_t>(*checked) - 1);
  return send(host_command::Answer{id, answer});
}

HostCall BridgeHost::clearAutoApprove() { return send(host_command::ClearAutoApprove{}); }

HostCall BridgeHost::connect(const std::string& folder) { return send(host_command::Connect{folder}); }

HostCall BridgeHost::disconnect(const std::optional<std::string>& folder) {
  return send(host_command::Disconnect{folder});
}

HostCall BridgeHost::setBrowserUserControl(bool user) { return send(host_command::BrowserUserControl{user}); }

HostCall BridgeHost::shutdown() { return send(host_command::Shutdown{}); }

HostCall BridgeHost::stopBrowser() { return send(host_command::StopBrowser{}); }

std::string description(const HostCallError& error) {
  if (const auto* typed = std::get_if<HostError>(&error)) return description(*typed);
  return std::get<UnexpectedFailure>(error).message;
}

}  // namespace qvn::ffi
