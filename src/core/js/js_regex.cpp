/*
 * Joins the stages of the regex engine. Compiling parses the pattern into a tree and builds a
 * constant program from it; the match methods run the matcher over that program and translate its
 * outcome. Regex works on UTF-16 units, while JsRegex takes UTF-8 and converts on the way in and,
 * for captures, on the way out. js_regex::compile first rewrites code points above U+FFFF as
 * surrogate escapes, and reports a failure of either step as text rather than by throwing.
 */
#include "core/js/js_regex.hpp"

#include <algorithm>

#include "base/utf.hpp"
#include "core/js/regex_matcher.hpp"
#include "core/js/regex_program.hpp"
#include "core/js/regex_syntax.hpp"

namespace qvn {

Regex::Regex(std::shared_ptr<const regex_program::Program> program)
    : program_(std::move(program)) {}

std::variant<Regex, std::string> Regex::compile(std::u16string_view pattern, RegexFlags flags) {
  const regex_syntax::Flags syntax_flags{flags.ignore_case, flags.multiline, flags.dot_all};
  auto parsed = regex_syntax::parse(pattern, syntax_flags);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  auto program = std::make_shared<const regex_program::Program>(
      regex_program::build(std::get<regex_syntax::Tree>(parsed), syntax_flags));
  return Regex(std::move(program));
}

std::variant<Regex, std::string> Regex::compile(std::u16string_view pattern,
                                                std::string_view flags) {
  RegexFlags f;
  for (const char c : flags) {
    bool* slot = c == 'i' ? &f.ignore_case
                 : c == 'm' ? &f.multiline
                 : c == 's' ? &f.dot_all
                 : c == 'g' ? &f.global
                            : nullptr;
    // A repeated flag finds its slot already set and is refused like an unknown one, so "ii" fails
    // at the second i.
    if (slot == nullptr || *slot) {
      return "Invalid flags supplied to RegExp constructor '" + std::string(flags) + "'";
    }
    *slot = true;
  }
  return compile(pattern, f);
}

std::optional<MatchSpans> Regex::find_at(std::u16string_view subject, std::size_t from) const {
  std::vector<std::size_t> caps;
  if (regex_matcher::search(*program_, subject, from, caps, nullptr) !=
      regex_matcher::Outcome::Matched) {
    return std::nullopt;
  }
  // caps is a flat list with the start and end of group g at 2g and 2g + 1, so group 2 lies at 4
  // and 5. A group lacking either end stays nullopt, which keeps it apart from one that matched
  // empty text.
  MatchSpans spans(program_->group_count + 1);
  for (std::size_t g = 0; g < spans.size() && 2 * g + 1 < caps.size(); ++g) {
    if (caps[2 * g] != regex_matcher::kUnset && caps[2 * g + 1] != regex_matcher::kUnset) {
      spans[g] = std::make_pair(caps[2 * g], caps[2 * g + 1]);
    }
  }
  return spans;
}

bool Regex::is_match(std::u16string_view subject) const {
  std::vector<std::size_t> caps;
  return regex_matcher::search(*program_, subject, 0, caps, nullptr) ==
         regex_matcher::Outcome::Matched;
}

LimitedMatch Regex::is_match_ucs2_limited(std::u16string_view subject,
                                          const MatchLimits& limits) const {
  std::vector<std::size_t> caps;
  // bound points into limits, so it must not be kept beyond this call. A search that was stopped
  // early gets a result of its own, and the caller must not read it as NoMatch.
  const regex_matcher::Limits bound{&limits.interrupt, limits.max_backtrack};
  switch (regex_matcher::search(*program_, subject, 0, caps, &bound)) {
    case regex_matcher::Outcome::Matched: return LimitedMatch::Matched;
    case regex_matcher::Outcome::LimitExceeded: return LimitedMatch::LimitExceeded;
    case regex_matcher::Outcome::Interrupted: return LimitedMatch::Interrupted;
    case regex_matcher::Outcome::NoMatch: break;
  }
  return LimitedMatch::NoMatch;
}

const std::vector<std::u16string>& Regex::required_run() const {
  // The program keeps the longest required text apart from the lead only when it is longer.
  return program_->required.empty() ? program_->lead : program_->required;
}

std::optional<regex_dfa::LineFilter> Regex::line_filter(std::size_t max_backtrack) const {
  if (!program_->ascii_nfa) return std::nullopt;
  // A line of n units never has more than (n + 1) * per_unit entries pending.
  const std::uint64_t per_unit = std::max<std::uint64_t>(program_->pending_per_unit, 1);
  // Solves that bound for the longest line: with max_backtrack 1000 and per_unit 3, units is 333
  // and the filter gets 332, as 333 * 3 = 999 still fits. With units at 0 not even an empty line
  // fits, and units - 1 would wrap around.
  const std::uint64_t units = max_backtrack / per_unit;
  if (units == 0) return std::nullopt;
  return regex_dfa::LineFilter(program_->ascii_nfa, static_cast<std::size_t>(units - 1));
}

std::size_t Regex::group_count() const { return program_->group_count; }

std::optional<std::vector<std::optional<std::string>>> JsRegex::exec(std::string_view text) const {
  const std::u16string units = utf::utf8_to_utf16(text);
  auto spans = regex_.find_at(units);
  if (!spans) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(spans->size());
  // The spans are offsets into units, not into the UTF-8 text, so each piece is cut from the
  // UTF-16 copy. A group without a span stays in the list as nullopt, which keeps the later groups
  // at their own index.
  for (const auto& span : *spans) {
    if (span) {
      out.emplace_back(utf::utf16_to_utf8(
          std::u16string_view(units).substr(span->first, span->second - span->first)));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

bool JsRegex::is_match(std::string_view text) const {
  return regex_.is_match(utf::utf8_to_utf16(text));
}

namespace js_regex {
namespace {

void append_unit_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

bool has_astral(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    const auto d = utf::decode_one(pattern, i);
    if (d.cp > 0xFFFF) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

std::variant<Expanded, std::string> expand_astral(std::string_view pattern) {
  if (!has_astral(pattern)) return Expanded(pattern);
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  char32_t before = 0;  // the code point before the current one (before its backslash)
  for (std::size_t i = 0; i < pattern.size();) {
    auto d = utf::decode_one(pattern, i);
    const std::size_t start = i;
    const char32_t previous = before;
    i += d.len;
    if (d.cp == U'\\' && i < pattern.size()) {
      const auto next = utf::decode_one(pattern, i);
      // An escape is copied whole, so that an escaped bracket does not change in_class.
      if (next.cp <= 0xFFFF) {
        out.append(pattern.substr(start, d.len + next.len));
        i += next.len;
        before = next.cp;
        continue;
      }
      // The backslash is dropped here; kept, it would stand before the bracket or escape written
      // below and change its meaning.
      d = next;  // an escaped astral code point stands for itself
      i += next.len;
    }
    before = d.cp;
    if (d.cp <= 0xFFFF) {
      if (d.cp == U'[') in_class = true;
      if (d.cp == U']') in_class = false;
      out.append(pattern.substr(start, i - start));
      continue;
    }
    const unsigned hi = 0xD800 + ((d.cp - 0x10000) >> 10);
    const unsigned lo = 0xDC00 + (d.cp & 0x3FF);
    if (in_class) {
      const bool dash_after = i < pattern.size() && pattern[i] == '-';
      if (previous == U'-' || dash_after) {
        return std::string("보충 문자는 문자 클래스 범위의 끝점으로 쓸 수 없습니다");
      }
      append_unit_escape(out, lo);
      append_unit_escape(out, hi);
    } else {
      out += "[";
      append_unit_escape(out, hi);
      out += "][";
      append_unit_escape(out, lo);
      out += "]";
    }
  }
  return Expanded(std::move(out));
}

Compiled compile(std::string_view pattern, bool ignore_case) {
  static constexpr std::string_view kPrefix = "정규식이 올바르지 않습니다: ";
  auto expanded = expand_astral(pattern);
  if (auto* error = std::get_if<std::string>(&expanded)) {
    return Compiled{std::nullopt, std::string(kPrefix) + *error};
  }
  // text is only a view, so expanded has to stay alive until the conversion to UTF-16 has read it.
  const std::string_view text = std::visit(
      [](const auto& t) -> std::string_view { return t; }, std::get<Expanded>(expanded));
  RegexFlags flags;
  flags.ignore_case = ignore_case;
  auto compiled = Regex::compile(utf::utf8_to_utf16(text), flags);
  if (auto* error = std::get_if<std::string>(&compiled)) {
    return Compiled{std::nullopt, std::string(kPrefix) + *error};
  }
  return Compiled{JsRegex(std::move(std::get<Regex>(compiled))), {}};
}

}  // namespace js_regex
}  // namespace qvn
