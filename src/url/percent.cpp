/*
 * Converts between raw bytes and "%XX" escapes one byte at a time, the caller's set deciding what
 * is escaped, while decoding leaves malformed escapes as they are.
 */
#include "url/percent.hpp"

namespace qvn::percent {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void encode_into(std::string& out, std::string_view text, const PercentEncodeSet& set,
                 bool space_as_plus) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (space_as_plus && c == ' ')
      out.push_back('+');
    else
      encode_byte(out, c, set);
  }
}

std::string encode(std::string_view text, const PercentEncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  encode_into(out, text, set);
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied literally.
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const int hi = escape ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skipping the digits keeps decoding to one pass: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace qvn::percent
