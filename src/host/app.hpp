#pragma once
// The host loop: one task that owns all of a host's state (`App`) and changes it only in reaction
// to the messages of its queue, one at a time: the application's commands, the start-up
// discovery's result, and the confirmation requests and approval notices of the folders' tool
// cores. It also runs the orderly shutdown: a grace period in which commands are still handled but
// new confirmations are refused, then every folder is disconnected and the browser the host
// launched is closed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_semaphore.hpp"
#include "base/expected.hpp"
#include "base/one_shot.hpp"
#include "conn/endpoints.hpp"
#include "host/event.hpp"
#include "host/host.hpp"
#include "host/msg.hpp"
#include "host/roots.hpp"
#include "host/serve.hpp"

namespace qvn {

class BlockingPool;
class Connector;
class HostRuntime;

using ConnectorResult = Expected<std::shared_ptr<Connector>>;

// The loop's timings and outside parts; tests shorten or replace them.
struct AppOptions {
  std::chrono::milliseconds shutdown_grace{100};
  // How long a retired folder's connection may take to report that it closed.
  std::chrono::milliseconds retire_limit{35000};
  std::string hostname_program = "/bin/hostname";
  std::function<ConnectorResult()> connector;  // empty: the system's network connector
};

class App {
 public:
  // Folders that prepare their execution state (sandboxed git probes, profiles) at once.
  static constexpr std::size_t kPreparationsAtOnce = 4;

  App(Emit emit, serve::Tx tx, std::shared_ptr<const Host> host, HostRuntime& runtime, AppOptions options);

  // Applies one message. The folders connected before discovery finished are connected by
  // connect_next, which the loop calls until it says none is left before the next message.
  void handle(Msg message);
  bool connect_next();
  void start_shutdown();
  void finish_shutdown();
  // The last step of the shutdown: the host's browser is disposed of (a browser it launched is
  // closed) and the core that held it is dropped.
  boost::asio::awaitable<void> dispose_browser();
  // When the armed shutdown timer fires; nothing while it is not armed.
  std::optional<std::chrono::steady_clock::time_point> shutdown_at() const { return shutdown_at_; }

  // (roots.cpp)
  void connect(const std::string& folder);
  void disconnect(const std::optional<std::string>& folder);

 private:
  struct ReadyData {
    std::string bridge_url;
    std::string host_name;
  };

  void on_command(HostCommand command);
  void on_ready(msg::Ready ready);
  void on_confirm(msg::Confirm confirm);
  void answer(std::uint64_t id, ConfirmAnswer answer);
  void refuse_open();
  void emit_approved_count() const;

  // (roots.cpp)
  Expected<std::shared_ptr<const BridgeCore>> build_core(const std::string& real_path) const;
  Root make_root(const std::string& real_path, std::shared_ptr<const BridgeCore> core) const;
  void disconnect_at(std::size_t index);

  Roots roots_;
  std::deque<std::string> pending_;
  std::deque<std::string> staged_;  // pending folders that the loop connects now, in order
  ConnectorResult connector_;
  std::optional<ReadyData> ready_;
  Emit emit_;
  serve::Tx tx_;
  std::shared_ptr<const Host> host_;
  std::shared_ptr<Secret> secret_ = std::make_shared<Secret>();
  std::shared_ptr<AsyncSemaphore> preparations_ = std::make_shared<AsyncSemaphore>(kPreparationsAtOnce);
  std::map<std::uint64_t, OneShot<ConfirmAnswer>::Sender> open_;
  std::uint64_t last_id_ = 0;
  std::optional<std::chrono::steady_clock::time_point> shutdown_at_;
  // The first connected core with a browser: the host's browser lives through it until the end.
  std::shared_ptr<const BridgeCore> browser_core_;
  HostRuntime& runtime_;
  AppOptions options_;
};

namespace app {

// The loop from start to the end of the shutdown; its value, 0, is the host's exit code.
boost::asio::awaitable<int> run(std::string server, std::shared_ptr<const Host> host, Emit emit, serve::Tx tx,
                                serve::Rx rx, HostRuntime& runtime, AppOptions options = {});

// The service's addresses; every failure falls back to the server's origin (or the address as
// given when it is no http or https URL) for both, not discovered.
boost::asio::awaitable<ServerEndpoints> discover(std::string server);

}  // namespace app
}  // namespace qvn
