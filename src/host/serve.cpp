#include "host/serve.hpp"

namespace qvn::serve {

struct Tx::Senders {
  explicit Senders(Channel<Msg> q) : queue(std::move(q)) {}
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { queue.close(); }
  Channel<Msg> queue;
};

bool Tx::send(HostCommand command) const { return send_msg(msg::Command{std::move(command)}); }

bool Tx::send_msg(Msg message) const { return senders_->queue.send(std::move(message)); }

Rx::~Rx() {
  if (queue_) queue_->close();
}

Rx& Rx::operator=(Rx&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::exchange(other.queue_, std::nullopt);
  }
  return *this;
}

boost::asio::awaitable<std::optional<Msg>> Rx::receive() { co_return co_await queue_->receive(); }

std::optional<Msg> Rx::try_receive() { return queue_->try_receive(); }

std::pair<Tx, Rx> channel() {
  Channel<Msg> queue;
  return {Tx(std::make_shared<Tx::Senders>(queue)), Rx(queue)};
}

}  // namespace qvn::serve
