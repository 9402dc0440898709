#pragma once
// UTF-8 and UTF-16 conversions. The service measures and compares text the way JavaScript does,
// in UTF-16 code units, while the core keeps its text as UTF-8; these helpers move between them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::utf {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded code point and the number of bytes it took. Invalid or truncated sequences,
// overlong forms, surrogates and values above U+10FFFF decode as U+FFFD covering one byte
// (the maximal-subpart rule keeps the output identical to the WHATWG decoder's).
struct Decoded {
  char32_t cp;
  std::size_t len;
};
Decoded decode_one(std::string_view s, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Lossy: invalid UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
// The same, written over `out` (whose storage is reused).
void assign_utf16(std::u16string& out, std::string_view s);

// Lossy: lone surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

// Number of UTF-16 code units of the (sanitised) text.
std::size_t utf16_length(std::string_view s) noexcept;

void append_utf8(std::string& out, char32_t cp);

}  // namespace qvn::utf
