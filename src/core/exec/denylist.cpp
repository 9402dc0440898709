#include "core/exec/denylist.hpp"

#include <stdexcept>
#include <variant>
#include <vector>

#include "base/utf.hpp"
#include "core/js/js_regex.hpp"

namespace qvn::denylist {

namespace {

// The patterns are fixed, so a failure to compile is a fault of this program.
Regex compile_static(std::string_view pattern, std::string_view flags) {
  auto compiled = Regex::compile(utf::utf8_to_utf16(pattern), flags);
  if (auto* error = std::get_if<std::string>(&compiled)) {
    throw std::logic_error("정적 정규식 컴파일: " + std::string(pattern) + ": " + *error);
  }
  return std::get<Regex>(std::move(compiled));
}

struct Compiled {
  std::vector<Regex> rules;
  std::vector<Regex> rewrites;
};

// Compiled on first use; concurrent first users wait for the one initialisation, and everyone
// shares the result read-only afterwards.
const Compiled& compiled() {
  static const Compiled all = [] {
    Compiled out;
    for (const DenyRule& rule : RULES) out.rules.push_back(compile_static(rule.pattern, rule.flags));
    for (const Rewrite& rewrite : REWRITES) out.rewrites.push_back(compile_static(rewrite.pattern, ""));
    return out;
  }();
  return all;
}

std::u16string replace_all16(const Regex& pattern, std::u16string_view text, std::u16string_view replacement) {
  std::u16string out;
  std::size_t copied = 0;  // text before this index is in `out` or replaced
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto spans = pattern.find_at(text, from);
    if (!spans || !(*spans)[0]) break;
    const auto [start, end] = *(*spans)[0];
    out.append(text.substr(copied, start - copied));
    out.append(replacement);
    copied = end;
    // An empty match must not be found again at the same place.
    from = end == start ? end + 1 : end;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::u16string normalize16(std::u16string_view command) {
  const Compiled& all = compiled();
  std::u16string text(command);
  for (std::size_t i = 0; i < REWRITES.size(); ++i) {
    text = replace_all16(all.rewrites[i], text, utf::utf8_to_utf16(REWRITES[i].replacement));
  }
  return text;
}

std::optional<std::string> first_label(std::u16string_view text) {
  const Compiled& all = compiled();
  for (std::size_t i = 0; i < RULES.size(); ++i) {
    if (all.rules[i].is_match(text)) return std::string(RULES[i].label);
  }
  return std::nullopt;
}

}  // namespace

std::string replace_all(const Regex& pattern, std::string_view text, std::string_view replacement) {
  return utf::utf16_to_utf8(replace_all16(pattern, utf::utf8_to_utf16(text), utf::utf8_to_utf16(replacement)));
}

std::string normalize_for_denylist(std::string_view command) {
  return utf::utf16_to_utf8(normalize16(utf::utf8_to_utf16(command)));
}

std::optional<std::string> match_denylist(std::string_view command) {
  const std::u16string raw = utf::utf8_to_utf16(command);
  const std::u16string normalized = normalize16(raw);
  if (auto label = first_label(raw)) return label;
  if (normalized != raw) return first_label(normalized);
  return std::nullopt;
}

}  // namespace qvn::denylist
