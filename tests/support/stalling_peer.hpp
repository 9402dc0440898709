#pragma once
// A peer on 127.0.0.1 that takes one connection, reads the request, sends a fixed reply (which may
// be empty or end within a body) and then nothing more until it is destroyed: a stalled server.
// Or a slow one: after the reply it sends more bytes one at a time, some time apart.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"

namespace qvn::test {

class StallingPeer {
 public:
  explicit StallingPeer(std::string reply);
  // Sends `reply`, then each byte of `trickle` `every` after the last, then nothing more.
  StallingPeer(std::string reply, std::string trickle, std::chrono::milliseconds every);
  ~StallingPeer();
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;
  // "http://127.0.0.1:<port>".
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return address() + "/image"; }

 private:
  std::string reply_;
  std::string trickle_;
  std::chrono::milliseconds every_{0};
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace qvn::test
