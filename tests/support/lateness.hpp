#pragma once
// How late a time limit may fire, or a short step end, on a machine under heavy load (30 runnable
// threads on 8 cores, as when several builds and test runs share it). Tests that show a step gives
// up at its limit, instead of waiting for what holds it, bound the step by its limit plus this:
// what holds it (a stalled name lookup, blocking work that never ends) holds far longer.

#include <chrono>

namespace qvn::test {

inline constexpr std::chrono::seconds kLoadLateness{10};

}  // namespace qvn::test
