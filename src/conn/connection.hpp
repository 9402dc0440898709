#pragma once
// A connected folder's link to the service.
//
// `BridgeConnection` is a handle on one actor task that alone owns the folder's session, its
// phase (idle, connecting, connected, backoff), the request guard and the reconnect counter. The
// handle only posts commands; dropping it ends the actor, with its session, at once and without a
// status. Every accepted request runs in a task of its own and reports back through an unbounded
// channel; results that find no open session are dropped. Callbacks run on the actor, one at a
// time, so they must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/expected.hpp"
#include "conn/notice.hpp"
#include "conn/session.hpp"
#include "conn/status.hpp"
#include "conn/transport.hpp"

namespace qvn {

class AsyncSemaphore;
class BridgeCore;

struct ConnectionOptions {
  std::string server_url;        // the bridge's http or https address
  std::string folder_device_id;  // sent as deviceId
  std::string label;             // sent as label
  std::optional<std::string> host_id;  // sent as hostId when not empty
  std::shared_ptr<const BridgeCore> bridge_core;
  // The extra request headers of each handshake, or an error text.
  std::function<Expected<std::vector<Header>>()> headers;
  std::shared_ptr<Connector> connector;
  std::function<double()> random;          // jitter in [0, 1)
  std::function<std::uint64_t()> clock;    // wall milliseconds since the Unix epoch
  std::function<void(const Status&)> on_status;
  std::function<void(const Notice&)> on_notice;
  std::function<bool()> should_reconnect;  // absent means always
  std::uint64_t base_backoff_ms = 10000;
  std::uint64_t max_backoff_ms = 60000;  // also the wait after a device conflict
  std::uint64_t auth_retry_ms = 600000;
  std::uint64_t connect_timeout_ms = 30000;
  std::uint64_t ping_interval_ms = 30000;
  std::uint64_t idle_timeout_ms = 75000;
  std::function<void(std::uint64_t)> on_backoff;  // told each wait before the next attempt
  // Shared by the connections of one host: how many folders prepare their execution state at
  // once, in the order they asked; none leaves preparations unbounded. A folder's handshake still
  // follows its own preparation at once.
  std::shared_ptr<AsyncSemaphore> preparations;
};

class BridgeConnection {
 public:
  // Starts the actor on `executor` (idle; nothing is connected yet). `session_timings` keeps the
  // session's fixed delays unless a test scales them.
  static BridgeConnection create(ConnectionOptions options, boost::asio::any_io_executor executor,
                                 SessionTimings session_timings = {});

  BridgeConnection(BridgeConnection&&) noexcept = default;
  BridgeConnection& operator=(BridgeConnection&&) noexcept;
  ~BridgeConnection();

  // Each posts one command and returns at once; dropped when the actor has ended.
  void connect() const;
  void disconnect() const;
  void notify_browser_control(bool user) const;

  struct Link;

 private:
  explicit BridgeConnection(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void close();

  std::shared_ptr<Link> link_;
};

namespace connection {

// 4 bytes of the system's random source over 2^32: a double in [0, 1); 1.0 when the source fails.
double system_random();
// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::uint64_t wall_clock_ms();

// The wait before the next attempt after `attempt` ordinary losses: half the capped exponential
// step plus up to another half of jitter, rounded half up.
std::uint64_t backoff_delay(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t max_ms, double random);

// The text of the failure that replaces a result whose frame does not fit the session's outbox.
std::string oversized_result_text(std::uint64_t frame_bytes);
// The text of the failure that answers a request frame over the session's message limit.
std::string oversized_request_text(std::uint64_t limit_bytes);

}  // namespace connection
}  // namespace qvn
