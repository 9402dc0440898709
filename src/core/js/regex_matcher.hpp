#pragma once
// The backtracking matcher. All pending alternatives live on an explicit stack on the heap, so
// no pattern or subject can exhaust the C++ stack, and the stack's size is the bound a limited
// search enforces.

#include "core/js/regex_program.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace qvn::regex_matcher {

inline constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();

enum class Outcome { Matched, NoMatch, LimitExceeded, Interrupted };

// A bounded search: more than `max_pending` pending backtrack entries stops it, and `interrupt`
// is asked once per `check_period` checks (before each backtrack and at each loop iteration).
struct Limits {
  const std::function<bool()>* interrupt = nullptr;
  std::size_t max_pending = 0;
};

// How many checks pass between two interrupt calls for a subject of this length.
std::size_t check_period(std::size_t length) noexcept;

// Searches for the first match beginning at or after `from`. On Matched, `captures` holds
// 2 * (groups + 1) positions (start and end of the whole match, then of each group), kUnset for
// a group that did not take part. Without limits the outcome is Matched or NoMatch.
Outcome search(const regex_program::Program& program, std::u16string_view subject,
               std::size_t from, std::vector<std::size_t>& captures, const Limits* limits);

}  // namespace qvn::regex_matcher
