#pragma once
// Waiting for a condition that another thread or process makes true.

#include <chrono>
#include <thread>

namespace qvn::test {

// Polls `condition` every `step` until it holds or `limit` has passed; tells whether it held.
// A generous limit costs nothing when the condition comes true, and keeps a loaded machine from
// failing the test.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace qvn::test
