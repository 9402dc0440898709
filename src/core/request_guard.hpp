#pragma once
// Stands between a folder's connection and dispatch: refuses a request that is too old to run
// safely and one whose id was already accepted, so a frame replayed by the service or re-sent
// after a reconnect never runs a tool twice. One guard lives as long as its connection, across
// reconnects; it is used from the connection's own task only and has no lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/msg.hpp"
#include "core/tool_output.hpp"

namespace qvn {

class RequestGuard {
 public:
  // How far in the past `expiresAt` may lie before a request counts as expired.
  static constexpr std::uint64_t kGraceMs = 120000;
  // How many accepted request ids are remembered.
  static constexpr std::size_t kCapacity = 2000;

  inline static const std::string kExpiredText = "만료된 요청이라 실행하지 않았습니다";
  inline static const std::string kDuplicateText = "이미 처리한 요청이라 다시 실행하지 않았습니다";

  RequestGuard() = default;

  // Nothing when the request may run (its id, if it has one, is remembered at once); otherwise
  // the refusal to send back instead of running it. `now_ms` is the wall clock in milliseconds
  // since the Unix epoch, 0 when unavailable.
  std::optional<BridgeResult> check(const BridgeMsg& request, std::uint64_t now_ms);

  std::size_t remembered() const { return order_.size(); }

 private:
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> seen_;
};

}  // namespace qvn
