#include "core/js/regex_scan.hpp"

#include <emmintrin.h>

#include <cstring>

namespace qvn::regex_scan {

std::size_t find_any(std::u16string_view text, std::size_t from, std::u16string_view units) noexcept {
  const std::size_t n = text.size();
  const char16_t* s = text.data();
  const std::size_t k = units.size();
  __m128i want[4];
  for (std::size_t u = 0; u < 4; ++u) {
    want[u] = _mm_set1_epi16(static_cast<short>(units[u < k ? u : 0]));
  }
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_cmpeq_epi16(block, want[0]);
    for (std::size_t u = 1; u < k; ++u) hit = _mm_or_si128(hit, _mm_cmpeq_epi16(block, want[u]));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
  for (; i < n; ++i) {
    for (std::size_t u = 0; u < k; ++u) {
      if (s[i] == units[u]) return i;
    }
  }
  return n;
}

std::size_t find_text(std::u16string_view text, std::size_t from, std::u16string_view needle) noexcept {
  const std::size_t m = needle.size();
  if (m > text.size()) return std::u16string_view::npos;
  const std::size_t last = text.size() - m;  // the last index where the needle fits
  const std::u16string_view head = needle.substr(0, 1);
  const std::u16string_view limit = text.substr(0, last + 1);
  for (std::size_t i = from; i <= last;) {
    i = find_any(limit, i, head);
    if (i > last) break;
    if (std::memcmp(text.data() + i + 1, needle.data() + 1, (m - 1) * sizeof(char16_t)) == 0) return i;
    ++i;
  }
  return std::u16string_view::npos;
}

}  // namespace qvn::regex_scan
