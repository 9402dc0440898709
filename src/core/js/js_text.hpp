#pragma once
// Measuring and trimming UTF-8 text the way JavaScript does: lengths in UTF-16 code units and
// trimming by the ECMAScript white-space set. Both return views into the argument.

#include <cstddef>
#include <string_view>

namespace qvn::js_text {

// The longest prefix whose UTF-16 length is at most `limit` units, never splitting a code point
// (a character of two units that would straddle the limit is left out whole).
std::string_view utf16_prefix(std::string_view text, std::size_t limit) noexcept;

// Whether `a` sorts before `b` by their UTF-16 code units, as JavaScript's default sort orders
// strings. Both must be valid UTF-8.
bool utf16_less(std::string_view a, std::string_view b) noexcept;

// The ECMAScript white-space and line-terminator set used by String.prototype.trim.
// U+0085 (next line) is not in it.
bool is_js_whitespace(char32_t cp) noexcept;

// The text without white space (as above) at its start and end.
std::string_view js_trim(std::string_view text) noexcept;

}  // namespace qvn::js_text
