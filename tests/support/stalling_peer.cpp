/*
 * Plays a server that answers one client and then falls silent, on a thread of its own. The
 * constructor is already listening before that thread starts, so a client may connect as soon as
 * it returns. The thread and the destructor share done_, which ends both the trickle and the
 * silent wait.
 */
#include "support/stalling_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qvn::test {

StallingPeer::StallingPeer(std::string reply) : StallingPeer(std::move(reply), "", std::chrono::milliseconds(0)) {}

StallingPeer::StallingPeer(std::string reply, std::string trickle, std::chrono::milliseconds every)
    : reply_(std::move(reply)), trickle_(std::move(trickle)), every_(every) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address asks for port 0, so the system picks a free one, and getsockname writes it
  // back here.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 4) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("StallingPeer: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // Blocks until a client connects. If none ever does, the destructor's shutdown makes accept
    // fail and the thread returns.
    const UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    char request[4096];
    (void)!::read(peer.get(), request, sizeof request);
    (void)!::write(peer.get(), reply_.data(), reply_.size());
    for (const char byte : trickle_) {
      std::this_thread::sleep_for(every_);
      // MSG_NOSIGNAL turns a client that has hung up into an error, where SIGPIPE would end the
      // test process.
      if (done_ || ::send(peer.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
    }
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
}

StallingPeer::~StallingPeer() {
  // The flag must be set before the join, or a thread holding a connection would never leave its
  // wait. During a trickle the join can take up to one `every_`.
  done_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

}  // namespace qvn::test
