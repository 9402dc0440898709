#include "core/request_guard.hpp"

namespace qvn {
namespace {

BridgeResult refusal(const std::string& text, RejectReason reason) {
  BridgeResult r = BridgeResult::failure(text);
  r.rejected = reason;
  return r;
}

}  // namespace

std::optional<BridgeResult> RequestGuard::check(const BridgeMsg& request, std::uint64_t now_ms) {
  // Expiry comes first, so an expired copy of a known id is reported as expired. The sum is taken
  // in double precision like the service's own clock arithmetic; a NaN never expires.
  if (request.expiresAt &&
      *request.expiresAt + static_cast<double>(kGraceMs) < static_cast<double>(now_ms)) {
    return refusal(kExpiredText, RejectReason::expired);
  }
  if (!request.reqId) return std::nullopt;
  if (seen_.contains(*request.reqId)) return refusal(kDuplicateText, RejectReason::duplicate);

  seen_.insert(*request.reqId);
  order_.push_back(*request.reqId);
  if (order_.size() > kCapacity) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return std::nullopt;
}

}  // namespace qvn
