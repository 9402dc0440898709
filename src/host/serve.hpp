#pragma once
// The host's command queue: unbounded, many senders, one receiver (the host loop).
//
// `Tx` copies all keep the queue open; once every `Tx` is gone the receiver sees the end. Once
// the `Rx` is gone every send fails, which is how the library calls learn that the host ended.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/exec/exec_env.hpp"
#include "host/event.hpp"
#include "host/msg.hpp"

namespace qvn {
struct AppOptions;
}

namespace qvn::serve {

class Rx;

class Tx {
 public:
  // Queues the command; false, without queueing, once the receiver is gone.
  bool send(HostCommand command) const;
  // Queues any message of the loop; false once the receiver is gone.
  bool send_msg(Msg message) const;

 private:
  friend std::pair<Tx, Rx> channel();
  struct Senders;  // closes the queue when the last sender goes
  explicit Tx(std::shared_ptr<Senders> senders) : senders_(std::move(senders)) {}
  std::shared_ptr<Senders> senders_;
};

class Rx {
 public:
  Rx(Rx&& other) noexcept : queue_(std::exchange(other.queue_, std::nullopt)) {}
  Rx& operator=(Rx&& other) noexcept;
  Rx(const Rx&) = delete;
  Rx& operator=(const Rx&) = delete;
  ~Rx();

  // The next message, or nullopt once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<Msg>> receive();
  // A queued message without waiting.
  std::optional<Msg> try_receive();

 private:
  friend std::pair<Tx, Rx> channel();

  explicit Rx(Channel<Msg> queue) : queue_(std::move(queue)) {}
  std::optional<Channel<Msg>> queue_;
};

std::pair<Tx, Rx> channel();

// What the host thread hands to the serve function.
struct ServeArgs {
  std::string server;  // the service address as the user configured it
  std::string home;    // the home folder (valid UTF-8)
  EnvPairs env;        // the environment snapshot the host reads its settings from
  bool browser = false;
  Emit emit;
  Tx tx;
  Rx rx;
};

// Takes the instance lock, builds the runtime and runs the host loop until it ends; the result is
// the host's exit code (0, 1 or 3). Blocks the calling thread for the host's whole life.
int serve_with(ServeArgs args);
// The same with the host loop's timings and outside parts given (tests shorten them).
int serve_with(ServeArgs args, const AppOptions& options);
using ServeFn = std::function<int(ServeArgs)>;

}  // namespace qvn::serve
