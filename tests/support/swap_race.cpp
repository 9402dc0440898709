/*
 * Exchanges two paths on a background thread as fast as it can, and offers a timed loop for the
 * test's side of the race. Each exchange is atomic, so neither name is ever missing in between.
 */
#include "support/swap_race.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

namespace qvn::test {

SwapRace::SwapRace(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    while (!stop_.load(std::memory_order_relaxed)) {
      // Only successful exchanges count, so swaps() staying at 0 shows that no race took place.
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  });
}

SwapRace::~SwapRace() {
  // The names stay as the last exchange left them, crossed after an odd number.
  stop_ = true;
  thread_.join();
}

std::uint64_t for_a_while(std::chrono::milliseconds budget, const std::function<bool()>& attempt) {
  const auto end = std::chrono::steady_clock::now() + budget;
  std::uint64_t n = 0;
  // The clock is read only between attempts, so a long attempt can overrun the budget.
  while (std::chrono::steady_clock::now() < end) {
    ++n;
    if (!attempt()) break;
  }
  return n;
}

}  // namespace qvn::test
