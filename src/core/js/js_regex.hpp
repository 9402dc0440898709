#pragma once
// JavaScript regular expressions (without the unicode flag) matched over UTF-16 code units, as
// the service writes its search patterns. `Regex` is the engine: a backtracking matcher with an
// optional bound on pending backtrack entries and a periodic interrupt check. `JsRegex` is what
// the tool core compiles from a service pattern: code points above U+FFFF are first rewritten
// to the two code units JavaScript sees, and errors become the core's Korean text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/js/regex_dfa.hpp"

namespace qvn {

namespace regex_program {
struct Program;
}

enum class LimitedMatch { Matched, NoMatch, LimitExceeded, Interrupted };

struct MatchLimits {
  // Asked periodically during a match; returning true stops it. May be empty.
  std::function<bool()> interrupt;
  // The most pending backtrack entries allowed before the match gives up.
  std::size_t max_backtrack = 0;
};

struct RegexFlags {
  bool ignore_case = false;  // i
  bool multiline = false;    // m
  bool dot_all = false;      // s
  bool global = false;       // g: accepted; a search position is always given explicitly
};

// Start and end (UTF-16 indices) of the whole match and of each group; absent for a group that
// did not take part.
using MatchSpans = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;

class Regex {
 public:
  // The compiled pattern or the engine's error message (e.g. "Unterminated group").
  static std::variant<Regex, std::string> compile(std::u16string_view pattern, RegexFlags flags);
  // Flags as JavaScript spells them ("gims" in any order, each at most once).
  static std::variant<Regex, std::string> compile(std::u16string_view pattern,
                                                  std::string_view flags);

  // The first match beginning at or after `from`.
  std::optional<MatchSpans> find_at(std::u16string_view subject, std::size_t from = 0) const;
  bool is_match(std::u16string_view subject) const;

  // A search that gives up past `limits.max_backtrack` pending backtrack entries or when
  // `limits.interrupt` says so; no start position is tried after that.
  LimitedMatch is_match_ucs2_limited(std::u16string_view subject, const MatchLimits& limits) const;

  // Units that every match holds in a row, each element the one to four units its position may
  // take; empty when the pattern promises none. A subject without them cannot match, so a caller
  // searching many subjects can pass over those that lack them.
  const std::vector<std::u16string>& required_run() const;

  // A filter that passes over lines of UTF-8 text on which `is_match_ucs2_limited` with this
  // `max_backtrack` would report no match (given no interrupt); absent when the pattern has none.
  std::optional<regex_dfa::LineFilter> line_filter(std::size_t max_backtrack) const;

  // Capturing groups, not counting the whole match.
  std::size_t group_count() const;

 private:
  explicit Regex(std::shared_ptr<const regex_program::Program> program);
  std::shared_ptr<const regex_program::Program> program_;
};

class JsRegex {
 public:
  explicit JsRegex(Regex regex) : regex_(std::move(regex)) {}

  // Element 0 is the whole match, element k the k-th group (absent when it did not take part);
  // unpaired surrogates in a reported text become U+FFFD.
  std::optional<std::vector<std::optional<std::string>>> exec(std::string_view text) const;
  bool is_match(std::string_view text) const;

  const Regex& regex() const { return regex_; }

 private:
  Regex regex_;
};

namespace js_regex {

// Pattern text ready for the engine: a view of the caller's text when nothing had to change.
using Expanded = std::variant<std::string_view, std::string>;

// Rewrites code points above U+FFFF (which JavaScript sees as two code units) as escapes of
// their surrogates; the error text when one is a class-range end point.
std::variant<Expanded, std::string> expand_astral(std::string_view pattern);

struct Compiled {
  std::optional<JsRegex> regex;
  std::string error;  // "정규식이 올바르지 않습니다: " and the reason, when `regex` is absent
};
Compiled compile(std::string_view pattern, bool ignore_case);

}  // namespace js_regex
}  // namespace qvn
