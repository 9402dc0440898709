#include "core/js/regex_scan.hpp"

#include <emmintrin.h>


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

namespace {

// Lanes of the block at `at` whose unit is one of `units`, two mask bits per lane.
struct UnitMatcher {
  __m128i want[4];
  std::size_t count;
  explicit UnitMatcher(std::u16string_view units) : count(units.size()) {
    for (std::size_t u = 0; u < 4; ++u) {
      want[u] = _mm_set1_epi16(static_cast<short>(units[u < count ? u : 0]));
    }
  }
  unsigned lanes(const char16_t* at) const {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_cmpeq_epi16(block, want[0]);
    for (std::size_t u = 1; u < count; ++u) hit = _mm_or_si128(hit, _mm_cmpeq_epi16(block, want[u]));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  }
};

bool holds(std::u16string_view units, char16_t c) {
  return units.find(c) != std::u16string_view::npos;
}

bool lead_at(const char16_t* s, const std::vector<std::u16string>& lead) {
  for (std::size_t k = 0; k < lead.size(); ++k) {
    if (!holds(lead[k], s[k])) return false;
  }
  return true;
}

}  // namespace

std::size_t find_lead(std::u16string_view text, std::size_t from,
                      const std::vector<std::u16string>& lead) noexcept {
  const std::size_t m = lead.size();
  if (m > text.size() || from > text.size() - m) return std::u16string_view::npos;
  const std::size_t last = text.size() - m;  // the last index where the lead fits
  const char16_t* s = text.data();
  // Filters blocks on the first and the last unit together, so that a common first unit alone
  // does not stop the scan.
  const UnitMatcher first(lead.front()), final_unit(lead.back());
  auto block = [&](std::size_t i, unsigned mask) -> std::size_t {
    mask &= first.lanes(s + i) & final_unit.lanes(s + i + m - 1);
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask)) / 2;
      if (lead_at(s + at, lead)) return at;
      mask &= mask - 1;  // both bits of a lane are set; clear them one at a time
      mask &= mask - 1;
    }
    return std::u16string_view::npos;
  };
  std::size_t i = from;
  for (; i + 8 <= last + 1; i += 8) {
    const std::size_t at = block(i, 0xFFFF);
    if (at != std::u16string_view::npos) return at;
  }
  if (i > last) return std::u16string_view::npos;
  if (last + 1 >= 8) {  // the rest as one block ending at `last`, its earlier lanes masked off
    const std::size_t start = last + 1 - 8;
    return block(start, 0xFFFFU << (2 * (i - start)) & 0xFFFF);
  }
  for (; i <= last; ++i) {
    if (lead_at(s + i, lead)) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace qvn::regex_scan
