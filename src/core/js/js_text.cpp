#include "core/js/js_text.hpp"

#include <algorithm>

#include "base/utf.hpp"

namespace qvn::js_text {

std::string_view utf16_prefix(std::string_view text, std::size_t limit) noexcept {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf::decode_one(text, pos);
    units += d.cp >= 0x10000 ? 2 : 1;
    if (units > limit) return text.substr(0, pos);
    pos += d.len;
  }
  return text;
}

bool utf16_less(std::string_view a, std::string_view b) noexcept {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ib == b.end()) return false;
  if (ia == a.end()) return true;
  // Equal bytes before the difference mean it falls on the lead bytes of two code points. UTF-8
  // bytes order code points, and UTF-16 agrees except that U+E000..U+FFFF (leads EE, EF) sort
  // after the surrogate pairs of U+10000 and above (leads F0..F4): move those two leads past F4.
  const auto key = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0xEE || u == 0xEF ? u + 0x10U : unsigned{u};
  };
  return key(*ia) < key(*ib);
}

bool is_js_whitespace(char32_t cp) noexcept {
  switch (cp) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x2000 && cp <= 0x200A);
  }
}

std::string_view js_trim(std::string_view text) noexcept {
  // One forward pass: the start is the first non-space code point, the end follows the last one.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf::decode_one(text, pos);
    if (!is_js_whitespace(d.cp)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.len;
    }
    pos += d.len;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace qvn::js_text
