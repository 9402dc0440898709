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

// Lanes of a 16-byte block whose unit is one of `units` (at most kMaxRanges runs of consecutive
// units), as the byte mask of the comparison: the lane of a 16-bit unit sets two bits. A lone
// unit is one comparison; a run of them is a subtraction of its first unit and a saturating
// subtraction of its span, which leaves zero exactly in the lanes inside it.
template <class Unit>
struct UnitMatcher {
  __m128i single[kMaxRanges], low[kMaxRanges], span[kMaxRanges];
  std::size_t singles = 0, runs = 0;
  bool any = false;  // more runs than it can hold: every lane passes, the caller checks each
  explicit UnitMatcher(std::basic_string_view<Unit> units) {
    constexpr auto npos = std::basic_string_view<Unit>::npos;
    for (const Unit first : units) {
      if (first != 0 && units.find(static_cast<Unit>(first - 1)) != npos) continue;  // inside a run
      Unit last = first;
      while (last != static_cast<Unit>(~Unit{0}) && units.find(static_cast<Unit>(last + 1)) != npos) ++last;
      if (singles + runs == kMaxRanges) {
        any = true;
        return;
      }
      if (last == first) {
        single[singles++] = splat(first);
      } else {
        low[runs] = splat(first);
        span[runs++] = splat(static_cast<Unit>(last - first));
      }
    }
  }
  static __m128i splat(Unit unit) {
    if constexpr (sizeof(Unit) == 1) return _mm_set1_epi8(static_cast<char>(unit));
    else return _mm_set1_epi16(static_cast<short>(unit));
  }
  static __m128i equal(__m128i x, __m128i y) {
    if constexpr (sizeof(Unit) == 1) return _mm_cmpeq_epi8(x, y);
    else return _mm_cmpeq_epi16(x, y);
  }
  static __m128i within(__m128i x, __m128i lo, __m128i width) {
    if constexpr (sizeof(Unit) == 1) {
      return _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(x, lo), width), _mm_setzero_si128());
    } else {
      return _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(x, lo), width), _mm_setzero_si128());
    }
  }
  unsigned lanes(const Unit* at) const {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    if (any) return 0xFFFF;
    __m128i hit = _mm_setzero_si128();
    for (std::size_t u = 0; u < singles; ++u) hit = _mm_or_si128(hit, equal(block, single[u]));
    for (std::size_t r = 0; r < runs; ++r) hit = _mm_or_si128(hit, within(block, low[r], span[r]));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  }
};

template <class Unit>
bool lead_at(const Unit* s, const std::vector<std::basic_string<Unit>>& lead) {
  for (std::size_t k = 0; k < lead.size(); ++k) {
    if (lead[k].find(s[k]) == std::basic_string<Unit>::npos) return false;
  }
  return true;
}

template <class Unit>
std::size_t find_lead_in(std::basic_string_view<Unit> text, std::size_t from,
                         const std::vector<std::basic_string<Unit>>& lead) noexcept {
  constexpr auto npos = std::basic_string_view<Unit>::npos;
  constexpr std::size_t kLanes = 16 / sizeof(Unit);
  const std::size_t m = lead.size();
  if (m > text.size() || from > text.size() - m) return npos;
  const std::size_t last = text.size() - m;  // the last index where the lead fits
  const Unit* s = text.data();
  // Filters blocks on the first and the last unit together, so that a common first unit alone
  // does not stop the scan.
  const UnitMatcher<Unit> first(lead.front()), final_unit(lead.back());
  auto block = [&](std::size_t i, unsigned mask) -> std::size_t {
    mask &= first.lanes(s + i) & final_unit.lanes(s + i + m - 1);
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask)) / sizeof(Unit);
      if (lead_at(s + at, lead)) return at;
      // A lane sets one mask bit per byte of its unit; clear them one at a time.
      for (std::size_t b = 0; b < sizeof(Unit); ++b) mask &= mask - 1;
    }
    return npos;
  };
  std::size_t i = from;
  for (; i + kLanes <= last + 1; i += kLanes) {
    const std::size_t at = block(i, 0xFFFF);
    if (at != npos) return at;
  }
  if (i > last) return npos;
  if (last + 1 >= kLanes) {  // the rest as one block ending at `last`, its earlier lanes masked off
    const std::size_t start = last + 1 - kLanes;
    return block(start, 0xFFFFU << (sizeof(Unit) * (i - start)) & 0xFFFF);
  }
  for (; i <= last; ++i) {
    if (lead_at(s + i, lead)) return i;
  }
  return npos;
}

// Equal lanes compare to all ones (-1): subtracting the comparisons counts them per lane, and
// the sum of absolute differences adds the byte counters up before any of them can overflow.
template <class Unit>
std::size_t count_in(std::basic_string_view<Unit> text, Unit unit) noexcept {
  constexpr std::size_t kLanes = 16 / sizeof(Unit);
  constexpr std::size_t kRounds = 255 / sizeof(Unit);  // a 16-bit lane counts in both its bytes
  const __m128i want = UnitMatcher<Unit>::splat(unit);
  const Unit* s = text.data();
  const std::size_t n = text.size();
  std::size_t found = 0, i = 0;
  while (i + kLanes <= n) {
    __m128i counts = _mm_setzero_si128();
    for (std::size_t r = 0; r < kRounds && i + kLanes <= n; ++r, i += kLanes) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      counts = _mm_sub_epi8(counts, UnitMatcher<Unit>::equal(block, want));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    found += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  found /= sizeof(Unit);
  for (; i < n; ++i) found += s[i] == unit ? 1 : 0;
  return found;
}

}  // namespace

std::size_t range_count(std::u16string_view units) {
  std::size_t runs = 0;
  for (const char16_t unit : units) {
    if (unit == 0 || units.find(static_cast<char16_t>(unit - 1)) == std::u16string_view::npos) ++runs;
  }
  return runs;
}

std::size_t count(std::string_view text, char unit) noexcept { return count_in(text, unit); }
std::size_t count(std::u16string_view text, char16_t unit) noexcept { return count_in(text, unit); }

std::size_t find_lead(std::u16string_view text, std::size_t from,
                      const std::vector<std::u16string>& lead) noexcept {
  return find_lead_in(text, from, lead);
}

std::size_t find_lead(std::string_view text, std::size_t from, const std::vector<std::string>& lead) noexcept {
  return find_lead_in(text, from, lead);
}

}  // namespace qvn::regex_scan
