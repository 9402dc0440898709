/*
 * Works out a time budget and the notice for a stopped command, in integer arithmetic that cannot
 * wrap around.
 */
#include "core/constants.hpp"

#include <algorithm>
#include <limits>

namespace qvn::constants {

std::uint64_t code_nav_budget_ms(std::uint64_t code_nav_ms, std::uint64_t fs_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying before dividing keeps precision: 15000 becomes 60000, then 12000 below.
  const std::uint64_t scaled = fs_ms > kMax / 4 ? kMax : fs_ms * 4;
  return std::min(scaled / 5, code_nav_ms);
}

}  // namespace qvn::constants

namespace qvn::constants {

std::string exec_stop_notice(StopKind kind, std::uint64_t timeout_ms) {
  if (kind == StopKind::Cap) {
    return "[출력이 상한(1MB)을 넘어 중단됐습니다 — head·grep 등으로 출력을 줄여 다시 실행하세요]";
  }
  // Rounded up without the overflow of adding 999 to the largest limits.
  const std::uint64_t seconds = std::max<std::uint64_t>(1, timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0));
  // A limit of 1500 ms is shown as 2 seconds, and 0 ms as 1.
  return "[명령이 시간 제한(" + std::to_string(seconds) +
         "초)을 넘어 중단됐습니다 — 끝나지 않거나 오래 걸리는 명령은 범위를 줄이거나 나눠서 실행하세요]";
}

}  // namespace qvn::constants
