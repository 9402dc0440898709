#pragma once
// Character predicates of JavaScript regular expressions without the unicode flag, where every
// UTF-16 code unit is one character.

#include <vector>

namespace qvn::regex_chars {

// LF, CR, U+2028, U+2029: what "." and multiline anchors treat as line ends.
constexpr bool is_line_terminator(char16_t c) noexcept {
  return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029;
}

// \w: ASCII letters, digits and "_" (also under the i flag, which widens it only in unicode mode).
constexpr bool is_word(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

constexpr bool is_digit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// The case-insensitive comparison key of a code unit: its String.prototype.toUpperCase when that
// is a single unit and does not turn a non-ASCII unit into an ASCII one; otherwise the unit itself.
char16_t canonicalize(char16_t c) noexcept;

// Every unit whose key is shared with another unit, in ascending order: the only units that
// case-insensitive matching treats differently from exact matching.
const std::vector<char16_t>& cased_units();

}  // namespace qvn::regex_chars
