#pragma once
// The application's handle of one running host.
//
// Every method only queues one command for the host loop and returns at once; what the host then
// does reaches the application as events. Once the host has ended every method fails with
// `HostError::Stopped`. Copies share one handle; releasing the last copy asks the host to shut
// down, exactly like `shutdown()`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/expected.hpp"
#include "ffi/host_listener.hpp"
#include "ffi/records.hpp"

// The host's serve function, named here without the host runtime's headers (and Asio).
namespace qvn::serve {
struct ServeArgs;
using ServeFn = std::function<int(ServeArgs)>;
}  // namespace qvn::serve

namespace qvn::ffi {

// An argument the core refuses (a value no case stands for), with the reason; no command was
// queued.
struct UnexpectedFailure {
  std::string message;
  bool operator==(const UnexpectedFailure&) const = default;
};

// The outcome of a method: done, `HostError`, or an unexpected failure.
using HostCallError = std::variant<HostError, UnexpectedFailure>;
using HostCall = Expected<std::monostate, HostCallError>;

// The seven methods through which the application holds a running host, so that a fake can
// stand in for it.
class BridgeHostProtocol {
 public:
  virtual ~BridgeHostProtocol() = default;
  virtual HostCall answerConfirm(std::uint64_t id, ConfirmChoice choice) = 0;
  virtual HostCall clearAutoApprove() = 0;
  virtual HostCall connect(const std::string& folder) = 0;
  virtual HostCall disconnect(const std::optional<std::string>& folder) = 0;  // absent: every folder
  virtual HostCall setBrowserUserControl(bool user) = 0;
  virtual HostCall shutdown() = 0;
  virtual HostCall stopBrowser() = 0;
};

class BridgeHost : public BridgeHostProtocol {
 public:
  // Starts a host on the service address with the key; the listener receives its events on the
  // host's event thread. Fails with `KeyInEnvironment` while QVN_COMPANION_API_KEY is in the
  // process environment, with `ApiKeyRequired` for an empty key (both before anything starts;
  // the listener is released before returning), and with `ThreadFailed`.
  static Expected<BridgeHost, HostStartError> start(HostConfig config, std::string api_key,
                                                   std::shared_ptr<HostListener> listener);
  // The same start with another serve function in place of the host's own.
  static Expected<BridgeHost, HostStartError> start_with(serve::ServeFn serve, HostConfig config,
                                                        std::string api_key,
                                                        std::shared_ptr<HostListener> listener);

  // Sends the choice as run once (yes), run all for this task (all) or refuse (no). A value that
  // is none of the three fails as an unexpected failure and queues nothing.
  HostCall answerConfirm(std::uint64_t id, ConfirmChoice choice) override;
  HostCall clearAutoApprove() override;
  HostCall connect(const std::string& folder) override;
  HostCall disconnect(const std::optional<std::string>& folder) override;
  HostCall setBrowserUserControl(bool user) override;
  HostCall shutdown() override;
  HostCall stopBrowser() override;

 private:
  class Handle;
  explicit BridgeHost(std::shared_ptr<const Handle> handle);
  // Queues one of the host's commands (defined beside its callers in bridge_host.cpp).
  template <class Command>
  HostCall send(Command command) const;

  std::shared_ptr<const Handle> handle_;
};

// The text of a method's failure: the typed error's description or the refusal's message.
std::string description(const HostCallError& error);

}  // namespace qvn::ffi
