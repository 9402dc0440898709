#pragma once
// A bounded race: a thread that keeps exchanging two directory entries with
// renameat2(RENAME_EXCHANGE) (a real folder and a link to somewhere else), so every lookup of
// either name may meet either object, while the test drives the code under attack.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

namespace qvn::test {

class SwapRace {
 public:
  // Starts exchanging `a` and `b` (both must exist) until destroyed.
  SwapRace(std::filesystem::path a, std::filesystem::path b);
  ~SwapRace();
  SwapRace(const SwapRace&) = delete;
  SwapRace& operator=(const SwapRace&) = delete;

  // How many exchanges happened so far.
  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// Calls `attempt` repeatedly for about `budget`; stops early when it returns false (an escape
// seen). Returns the number of attempts made.
std::uint64_t for_a_while(std::chrono::milliseconds budget, const std::function<bool()>& attempt);

}  // namespace qvn::test
