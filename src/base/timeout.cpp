#include "base/timeout.hpp"

namespace qvn::timeout {

Clock::time_point deadline_after(std::uint64_t ms, Clock::time_point now) {
  using Rep = Clock::duration::rep;
  // Room left before the clock's largest value, in whole milliseconds.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<Rep>(ms)));
}

}  // namespace qvn::timeout
