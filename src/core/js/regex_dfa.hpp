#pragma once
// A line filter for searches that match an expression against many lines of UTF-8 text: an
// automaton over the ASCII bytes of a line, built lazily into a DFA, that says which lines cannot
// hold a match, so the backtracking matcher only sees the others.
//
// The automaton accepts a superset of what the expression matches in a pure-ASCII line: anchors
// and word boundaries count as always true and very large counts as smaller ones. It exists only
// for expressions without lookarounds and back references, whose matcher's pending entries are
// bounded by the line's length; a line is passed over only when that bound keeps a limited
// search from giving up on it, so a skipped line is one the matcher would report as no match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::regex_syntax {
struct Tree;
struct Flags;
}  // namespace qvn::regex_syntax

namespace qvn::regex_program {
struct Program;
}

namespace qvn::regex_dfa {

// A Thompson automaton over ASCII units.
struct AsciiNfa {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  enum class Kind : std::uint8_t { Units, Split, Accept };
  struct State {
    Kind kind = Kind::Split;
    std::uint32_t set = 0;  // Units: index into `sets`
    std::uint32_t out = kNone, out2 = kNone;
  };
  std::vector<std::array<std::uint64_t, 2>> sets;  // one bit per ASCII unit
  std::vector<State> states;
  std::uint32_t start = kNone;
};

// The automaton of a parsed pattern; nothing for one with lookarounds or back references, or
// one too large to be worth it.
std::optional<AsciiNfa> build_nfa(const regex_syntax::Tree& tree, const regex_syntax::Flags& flags);

// An upper bound on the backtrack entries the matcher pushes between two units it consumes, so
// that a subject of n units never has more than (n + 1) times this many pending; saturates.
std::uint64_t pending_per_unit(const regex_program::Program& program);

class LineFilter {
 public:
  // Lines longer than `longest_line` bytes are never passed over.
  LineFilter(std::shared_ptr<const AsciiNfa> nfa, std::size_t longest_line);

  // The start of the first line (pieces between "\n", the last one even when empty) beginning at
  // or after `from`, itself a line start, that may hold a match: one the automaton accepts, one
  // with a byte outside ASCII, or one longer than the limit; npos when there is none.
  std::size_t next_candidate(std::string_view text, std::size_t from);

  // Whether one line (without its "\n") may hold a match.
  bool may_match(std::string_view line);

 private:
  using DState = std::vector<std::uint32_t>;  // sorted NFA unit states, after closure

  std::int32_t add_state(DState states, bool accepting);
  void plan_start_skip();
  std::int32_t compute(std::int32_t from, unsigned char byte);
  void close(std::uint32_t state, DState& into);

  std::shared_ptr<const AsciiNfa> nfa_;
  std::size_t longest_;
  DState start_set_;
  bool start_accepts_ = false;
  bool gave_up_ = false;  // too many states: every line is a candidate from then on
  // The ASCII bytes that leave the start state, as a few ranges [first, first + width], when
  // they are few enough to look for sixteen bytes at a time.
  std::vector<std::pair<unsigned char, unsigned char>> start_exits_;
  // How often the start skip ran and how far it went: in text where the start state rarely
  // lasts, looking ahead costs more than it saves and is given up.
  std::size_t skip_calls_ = 0, skipped_ = 0;
  std::vector<DState> dstates_;
  std::map<DState, std::int32_t> index_;
  std::vector<std::int32_t> table_;  // 256 entries per state: a state offset or a code below 0
  std::vector<std::uint32_t> seen_;  // closure marks, by NFA state
  std::uint32_t stamp_ = 0;
};

}  // namespace qvn::regex_dfa
