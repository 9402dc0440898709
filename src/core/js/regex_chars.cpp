/*
 * Holds one table, built on first use, that gives every UTF-16 code unit its case-insensitive key.
 * `canonicalize` reads it directly, and `cased_units` counts the units per key once and keeps the
 * list.
 */
#include "core/js/regex_chars.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>

namespace qvn::regex_chars {
namespace {

using CanonTable = std::array<char16_t, 0x10000>;

// Full (not simple) upper-case mapping, as toUpperCase does: "ß" becomes "SS" and so keeps itself.
char16_t upper_of(char16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const UChar src[1] = {static_cast<UChar>(c)};
  UChar dst[4];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so the keys do not vary with the system's
  // language settings.
  const int32_t len = u_strToUpper(dst, 4, src, 1, "", &status);
  if (U_FAILURE(status) || len != 1) return c;
  const char16_t up = static_cast<char16_t>(dst[0]);
  // U+017F upper-cases to "S" but keeps itself, so it does not match "s".
  if (c >= 128 && up < 128) return c;
  return up;
}

std::unique_ptr<const CanonTable> build_table() {
  auto table = std::make_unique<CanonTable>();
  for (unsigned c = 0; c < 0x10000; ++c) {
    (*table)[c] = c < 128 ? static_cast<char16_t>((c >= 'a' && c <= 'z') ? c - 32 : c)
                          : upper_of(static_cast<char16_t>(c));
  }
  return table;
}

const CanonTable& table() {
  static const std::unique_ptr<const CanonTable> t = build_table();
  return *t;
}

}  // namespace

char16_t canonicalize(char16_t c) noexcept { return table()[c]; }

const std::vector<char16_t>& cased_units() {
  static const std::vector<char16_t> units = [] {
    const CanonTable& t = table();
    std::vector<unsigned> sharing(0x10000, 0);  // units per key
    for (unsigned c = 0; c < 0x10000; ++c) ++sharing[t[c]];
    std::vector<char16_t> out;
    for (unsigned c = 0; c < 0x10000; ++c) {
      // "a" and "A" share the key 0x41, so both are listed; "1" is alone with its key and is left
      // out.
      if (sharing[t[c]] > 1) out.push_back(static_cast<char16_t>(c));
    }
    return out;
  }();
  return units;
}

}  // namespace qvn::regex_chars
