/*
 * Turns text into bytes in one forward pass. decode reduces the text to the low bytes of its
 * UTF-16 code units and feeds them to a Decoder, which gathers six bits per digit and writes three
 * bytes for every four digits. Feeding stops at the first end mark; finish then writes what a
 * partial group still holds and gives the buffer away, so it comes last.
 */
#include "core/js/base64_lenient.hpp"

#include <array>
#include <cstdint>

#include "base/utf.hpp"

namespace qvn::base64_lenient {

namespace {

constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kEnd = -2;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kSkip;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['+'] = t['-'] = 62;
  t['/'] = t['_'] = 63;
  t['='] = kEnd;
  return t;
}

constexpr auto kTable = make_table();

class Decoder {
 public:
  // Each input byte yields at most one digit, so this covers the longest output: 7 digits reserve
  // 5 bytes, 3 for the full group and 2 for the rest.
  explicit Decoder(std::size_t input_size) { out_.reserve(input_size / 4 * 3 + 2); }

  // Feeds one byte value; returns false once decoding has ended.
  bool feed(std::uint8_t byte) {
    const auto v = kTable[byte];
    if (v == kEnd) return false;
    if (v == kSkip) return true;
    bits_ = (bits_ << 6) | static_cast<std::uint32_t>(v);
    if (++count_ == 4) {
      push(bits_ >> 16);
      push(bits_ >> 8);
      push(bits_);
      bits_ = 0;
      count_ = 0;
    }
    return true;
  }

  std::string finish() && {
    // Three digits hold 18 bits and lose the lowest two, two digits hold 12 and lose four; a
    // single digit is short of a byte and adds nothing.
    if (count_ == 3) {
      push(bits_ >> 10);
      push(bits_ >> 2);
    } else if (count_ == 2) {
      push(bits_ >> 4);
    }
    return std::move(out_);
  }

 private:
  void push(std::uint32_t v) { out_.push_back(static_cast<char>(v & 0xFF)); }

  std::string out_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

std::string decode(std::string_view text) {
  Decoder decoder(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[pos]);
    if (byte < 0x80) {  // ASCII, nearly all real input: its own code unit
      if (!decoder.feed(byte)) break;
      ++pos;
      continue;
    }
    const auto d = utf::decode_one(text, pos);
    pos += d.len;
    if (d.cp < 0x10000) {
      if (!decoder.feed(static_cast<std::uint8_t>(d.cp))) break;
      continue;
    }
    const char32_t offset = d.cp - 0x10000;
    // The halves count as separate units: U+1F600 has the high half 0xD83D, whose low byte 0x3D is
    // "=", so it ends the data.
    const auto high = static_cast<std::uint8_t>(0xD800 + (offset >> 10));
    const auto low = static_cast<std::uint8_t>(0xDC00 + (offset & 0x3FF));
    if (!decoder.feed(high) || !decoder.feed(low)) break;
  }
  return std::move(decoder).finish();
}

}  // namespace qvn::base64_lenient
