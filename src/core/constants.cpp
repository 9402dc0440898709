#include "core/constants.hpp"

#include <algorithm>
#include <limits>

namespace qvn::constants {

std::uint64_t code_nav_budget_ms(std::uint64_t code_nav_ms, std::uint64_t fs_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = fs_ms > kMax / 4 ? kMax : fs_ms * 4;
  return std::min(scaled / 5, code_nav_ms);
}

}  // namespace qvn::constants
