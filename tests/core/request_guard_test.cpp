/*
 * Checks RequestGuard::check, which returns nothing for a request that may run and a finished
 * refusal for one that is expired or repeated. Requests go through BridgeMsg::from_json, so the
 * reading of reqId and expiresAt is exercised together with the guard. The guard keeps accepted
 * ids between calls, so the order of calls within a test matters.
 */
#include "core/request_guard.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qvn {
namespace {

using Value = nlohmann::json;

BridgeMsg request(Value fields) { return BridgeMsg::from_json(fields); }

// Renders the whole refusal, so the message, the ok flag and the reason are all compared at once.
std::string verdict(const std::optional<BridgeResult>& refusal) {
  return refusal ? refusal->to_json().dump() : "accepted";
}

const std::string kExpired = R"({"error":"만료된 요청이라 실행하지 않았습니다","ok":false,"rejected":"expired"})";
const std::string kDuplicate =
    R"({"error":"이미 처리한 요청이라 다시 실행하지 않았습니다","ok":false,"rejected":"duplicate"})";

TEST(RequestGuard, ExpiresMoreThanTwoMinutesInThePast) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  const struct {
    const char* name;
    Value fields;
    // The clock is a 64-bit integer but is compared as a double. Its largest value rounds to 2^64,
    // the same double as 1.8446744073709552e19, so that case is 0 ms past its expiry and accepted.
    std::uint64_t now_ms;
    std::string expected;
  } cases[] = {
      {"exactly at the grace", {{"expiresAt", now - 120000}}, now, "accepted"},
      {"one ms past the grace", {{"expiresAt", now - 120001}}, now, kExpired},
      {"fractional ms past the grace", {{"expiresAt", now - 120000.5}}, now, kExpired},
      {"in the future", {{"expiresAt", now + 5000}}, now, "accepted"},
      {"no expiry", Value::object(), now, "accepted"},
      {"numeric string is no expiry", {{"expiresAt", "1"}}, now, "accepted"},
      {"zero is an expiry", {{"expiresAt", 0}}, now, kExpired},
      {"clock unavailable", {{"expiresAt", 0}}, 0, "accepted"},
      {"far past", {{"expiresAt", -1e308}}, 1, kExpired},
      {"huge clock keeps double arithmetic", {{"expiresAt", 1.8446744073709552e19}},
       std::numeric_limits<std::uint64_t>::max(), "accepted"},
      {"NaN never expires", {{"expiresAt", std::numeric_limits<double>::quiet_NaN()}}, now, "accepted"},
  };
  for (const auto& c : cases) {
    RequestGuard guard;
    EXPECT_EQ(verdict(guard.check(request(c.fields), c.now_ms)), c.expected) << c.name;
  }
}

TEST(RequestGuard, RefusesRepeatedIdsAndChecksExpiryFirst) {
  RequestGuard guard;
  EXPECT_EQ(verdict(guard.check(request({{"reqId", "r1"}}), 1000)), "accepted");
  // A second copy is refused even while the first is still running: the id is kept at once.
  EXPECT_EQ(verdict(guard.check(request({{"reqId", "r1"}, {"kind", "exec"}}), 1000)), kDuplicate);
  // This request is both a repeat and expired, since 0 + 120000 is less than 200000. The answer
  // shows that expiry is decided first.
  EXPECT_EQ(verdict(guard.check(request({{"reqId", "r1"}, {"expiresAt", 0}}), 200000)), kExpired);
  EXPECT_EQ(verdict(guard.check(request({{"reqId", "R1"}}), 1000)), "accepted");  // exact bytes
  // Only r1 and R1 are held; the two refusals added nothing.
  EXPECT_EQ(guard.remembered(), 2u);
}

TEST(RequestGuard, RequestsWithoutStringIdAreNeverRemembered) {
  RequestGuard guard;
  // Only a non-empty string counts as an id, and the number 7 is not turned into "7". Each value
  // is sent twice because a remembered id would show up as a duplicate the second time.
  for (const Value& id : {Value(7), Value(""), Value(nullptr), Value::array({"r"}), Value(true)}) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(verdict(guard.check(request({{"reqId", id}}), 1000)), "accepted") << id.dump();
    }
  }
  EXPECT_EQ(guard.remembered(), 0u);
}

TEST(RequestGuard, ForgetsOldestIdBeyondCapacity) {
  RequestGuard guard;
  const auto id = [](std::size_t i) { return request({{"reqId", "id-" + std::to_string(i)}}); };
  // Fills the guard exactly to its limit, with id-0 as the oldest entry.
  for (std::size_t i = 0; i < RequestGuard::kCapacity; ++i) ASSERT_FALSE(guard.check(id(i), 1));

  // Refusing a duplicate does not refresh its place: id-0 is still the oldest.
  EXPECT_EQ(verdict(guard.check(id(0), 1)), kDuplicate);
  // One id more than fits, so id-0 is dropped and the count stays at kCapacity.
  EXPECT_EQ(verdict(guard.check(id(RequestGuard::kCapacity), 1)), "accepted");
  EXPECT_EQ(guard.remembered(), RequestGuard::kCapacity);

  EXPECT_EQ(verdict(guard.check(id(0), 1)), "accepted");  // forgotten, so new again (evicts id-1)
  // id-2 has to be tried before id-1. It is now the oldest, so accepting id-1 again pushes it out,
  // and in the reverse order it would no longer be a duplicate.
  EXPECT_EQ(verdict(guard.check(id(2), 1)), kDuplicate);
  EXPECT_EQ(verdict(guard.check(id(1), 1)), "accepted");
  EXPECT_EQ(guard.remembered(), RequestGuard::kCapacity);
}

}  // namespace
}  // namespace qvn
