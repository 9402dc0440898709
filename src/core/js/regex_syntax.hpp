#pragma once
// Parsing of JavaScript regular-expression patterns without the unicode flag, with the web
// compatibility grammar (octal escapes, literal "{" and "]", quantified lookaheads, "\c" kept
// as a backslash). The result is a tree held in one flat arena of nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::regex_syntax {

inline constexpr std::uint32_t kInfinity = 0x7FFFFFFF;  // "{n,}" and counts past 2^31 - 1

enum class Kind : std::uint8_t {
  Empty,
  Char,      // one code unit
  Class,     // a set of code units (also ".", "\d" and friends)
  Start,     // ^
  End,       // $
  WordBoundary,
  NotWordBoundary,
  Backref,
  Group,     // capturing when index > 0
  Look,
  Alternation,
  Concat,
  Repeat,
};

using Range = std::pair<char16_t, char16_t>;

// Code-unit ranges, possibly overlapping and unsorted; `negated` complements the whole set
// (after case folding, as JavaScript does).
struct ClassSet {
  std::vector<Range> ranges;
  bool negated = false;
};

struct Node {
  Kind kind = Kind::Empty;
  char16_t ch = 0;
  std::uint32_t index = 0;  // class set (Class), group (Group, Backref)
  bool negative = false;    // Look
  bool behind = false;      // Look
  bool greedy = true;       // Repeat
  std::uint32_t min = 0, max = 0;         // Repeat
  std::uint32_t group_lo = 0, group_hi = 0;  // Repeat: groups [lo, hi) inside the repeated atom
  std::vector<std::uint32_t> kids;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<ClassSet> classes;
  std::uint32_t root = 0;
  std::uint32_t group_count = 0;  // capturing groups, not counting the whole match
  std::vector<std::pair<std::u16string, std::uint32_t>> names;
};

struct Flags {
  bool ignore_case = false;
  bool multiline = false;
  bool dot_all = false;
};

// The tree, or the error message (the wording JavaScript engines use, e.g. "Unterminated group").
std::variant<Tree, std::string> parse(std::u16string_view pattern, Flags flags);

}  // namespace qvn::regex_syntax
