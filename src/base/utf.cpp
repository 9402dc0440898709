/*
 * Converts between UTF-8 and UTF-16 around one strict decoder, which turns malformed bytes into
 * U+FFFD and reports how many bytes it used up. Validation, cleaning, widening and length counting
 * step through the text by that length, so they agree on where each character ends. The way back
 * pairs surrogates itself and encodes through append_utf8.
 */
#include "base/utf.hpp"

namespace qvn::utf {

namespace {

bool is_cont(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

// Requires pos < s.size(), as the first byte is read unchecked. The reported length is at least 1,
// which keeps the callers' loops moving.
Decoded decode_one(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would give a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kReplacement, i};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not consumed: E2 82 41 gives U+FFFD with length 2, and 41 is then
    // decoded as a letter.
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return {kReplacement, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_one(s, i);
    // A genuine U+FFFD in the text is valid. Length alone cannot tell it from a failure, since a
    // cut-off F0 9F 98 also reports 3, so the bytes are compared.
    if (d.cp == kReplacement && !(d.len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += d.len;
  }
  return true;
}

// Does no range check; callers must replace surrogates and values above U+10FFFF first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII (most of any source file) are copied whole.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto d = decode_one(s, i);
    if (d.cp == kReplacement)
      append_utf8(out, kReplacement);
    else
      out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  assign_utf16(out, s);
  return out;
}

void assign_utf16(std::u16string& out, std::string_view s) {
  // At most one unit per byte; sized once and cut to length at the end.
  out.resize(s.size());
  char16_t* const first = out.data();
  char16_t* at = first;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, the bulk of source text, are copied without decoding.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) *at++ = static_cast<unsigned char>(s[i++]);
    if (i == s.size()) break;
    const auto d = decode_one(s, i);
    if (d.cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give D83D, the low ten bits 0x200 give DE00.
      const char32_t v = d.cp - 0x10000;
      *at++ = static_cast<char16_t>(0xD800 + (v >> 10));
      *at++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      *at++ = static_cast<char16_t>(d.cp);
    }
    i += d.len;
  }
  out.resize(static_cast<std::size_t>(at - first));
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t u = s[i];
    // A high surrogate at the very end fails the bounds test and becomes U+FFFD below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::size_t utf16_length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_one(s, i);
    n += d.cp >= 0x10000 ? 2 : 1;
    i += d.len;
  }
  return n;
}

}  // namespace qvn::utf
