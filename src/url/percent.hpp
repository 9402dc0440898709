#pragma once
// Percent-encoding of URL components. Every byte of a non-ASCII character is always encoded;
// a set says which ASCII bytes are encoded as well.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn {

class PercentEncodeSet {
 public:
  // The C0 controls (and, implicitly, everything above U+007E).
  static constexpr PercentEncodeSet c0_control() {
    PercentEncodeSet s;
    for (unsigned c = 0; c < 0x20; ++c) s.add(c);
    s.add(0x7F);
    return s;
  }
  // This set plus each byte of `extra`.
  constexpr PercentEncodeSet with(std::string_view extra) const {
    PercentEncodeSet s = *this;
    for (const char c : extra) s.add(static_cast<unsigned char>(c) & 0x7F);
    return s;
  }
  constexpr bool contains(unsigned char c) const noexcept {
    return c >= 0x80 || ((bits_[c >> 6] >> (c & 63)) & 1) != 0;
  }

 private:
  constexpr void add(unsigned c) noexcept { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  std::uint64_t bits_[2] = {0, 0};
};

namespace percent {

inline constexpr PercentEncodeSet kC0Control = PercentEncodeSet::c0_control();
inline constexpr PercentEncodeSet kFragment = kC0Control.with(" \"<>`");
inline constexpr PercentEncodeSet kQuery = kC0Control.with(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuery = kQuery.with("'");
inline constexpr PercentEncodeSet kPath = kQuery.with("?`{}");
inline constexpr PercentEncodeSet kUserinfo = kPath.with("/:;=@[\\]^|");
inline constexpr PercentEncodeSet kComponent = kUserinfo.with("$%&+,");
inline constexpr PercentEncodeSet kFormUrlencoded = kComponent.with("!'()~");

// Appends one byte, as "%XX" (upper-case hex) when it is in `set`.
inline void encode_byte(std::string& out, unsigned char c, const PercentEncodeSet& set) {
  if (!set.contains(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escaped, 3);
}

// Appends `text` to `out`, each byte in `set` written as "%XX" (upper-case hex). With
// `space_as_plus` a space becomes "+" instead.
void encode_into(std::string& out, std::string_view text, const PercentEncodeSet& set,
                 bool space_as_plus = false);
std::string encode(std::string_view text, const PercentEncodeSet& set);

// Replaces every "%XX" with two hex digits by its byte; any other "%" stays.
std::string decode(std::string_view text);

}  // namespace percent
}  // namespace qvn
