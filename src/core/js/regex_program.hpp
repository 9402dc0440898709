#pragma once
// A parsed pattern turned into a flat program for the backtracking matcher, with what the
// search loop needs to skip start positions that cannot begin a match.

#include "core/js/regex_syntax.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::regex_dfa {
struct AsciiNfa;
}

namespace qvn::regex_program {

enum class Op : std::uint8_t {
  Char,             // a: the unit
  CharFold,         // a: the canonical unit (case-insensitive)
  Class,            // a: unit set
  Start,            // ^ of the whole text
  End,              // $ of the whole text
  StartLine,        // ^ under the m flag
  EndLine,          // $ under the m flag
  WordBoundary,
  NotWordBoundary,
  Backref,          // a: group
  BackrefFold,      // a: group, compared case-insensitively
  Split,            // go on at the next instruction; on backtrack continue at a
  Jump,             // a: target
  GroupOpen,        // a: group; remembers where the group began
  GroupClose,       // a: group; sets the capture
  LoopInit,         // a: loop; its counter starts at 0
  LoopHead,         // a: loop; decides whether to run the body again
  LoopTail,         // a: loop; rejects an empty optional iteration, back to the head
  UnitLoop,         // a: loop whose body is the single-unit instruction that follows
  LookStart,        // a: lookaround
  LookEnd,          // a: lookaround; the body matched
  Match,
};

struct Instr {
  Op op = Op::Match;
  bool backward = false;  // inside a lookbehind the program reads right to left
  std::uint32_t a = 0;
};

struct Loop {
  std::uint32_t min = 0, max = 0;
  bool greedy = true;
  std::uint32_t counter = 0, start = 0;   // registers
  std::uint32_t group_lo = 0, group_hi = 0;  // captures reset before each iteration
  std::uint32_t body = 0, exit = 0;
};

struct Look {
  bool negative = false;
  std::uint32_t exit = 0;
};

// A set of code units, one bit each.
struct UnitSet {
  std::array<std::uint64_t, 1024> bits{};
  bool has(char16_t c) const { return (bits[c >> 6] >> (c & 63)) & 1U; }
  void add(char16_t c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }
  std::size_t count() const;
  bool full() const { return count() == 0x10000; }
  // The members in ascending order, or nothing when there are more than `most`.
  std::optional<std::u16string> members(std::size_t most) const;
};

struct Program {
  std::vector<Instr> code;
  std::vector<Loop> loops;
  std::vector<Look> looks;
  std::vector<UnitSet> sets;
  std::uint32_t group_count = 0;  // capturing groups, not counting the whole match
  std::uint32_t registers = 0;
  std::vector<std::pair<std::u16string, std::uint32_t>> names;

  // Search helpers, all derived from the pattern and never changing a result:
  bool anchored = false;              // only position 0 can begin a match
  std::optional<UnitSet> first;       // units a match can begin with (absent: any, or empty)
  std::vector<char16_t> first_units;  // the same when they are at most four
  // Every match begins with units from lead[0], lead[1], ... in turn (each one to four units).
  std::vector<std::u16string> lead;
  // Every match contains this text somewhere, one unit per element.
  std::vector<std::u16string> required;
  bool literal = false;  // the pattern is exactly `lead`, nothing else
  // An automaton for filtering pure-ASCII lines (absent for lookarounds and back references),
  // and the bound on backtrack entries per consumed unit that says which lines it may skip.
  std::shared_ptr<const regex_dfa::AsciiNfa> ascii_nfa;
  std::uint64_t pending_per_unit = 0;
};

Program build(const regex_syntax::Tree& tree, const regex_syntax::Flags& flags);

}  // namespace qvn::regex_program
