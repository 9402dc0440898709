/*
 * Turns a host name into its lower-case ASCII form, going to ICU only when it has to. A name that
 * is pure ASCII and has no Punycode label is lower-cased in place; every other name goes through
 * one ICU converter, opened on first use and kept for the process. Both routes meet at the end,
 * where an empty result is turned into a failure.
 */
#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <memory>

namespace qvn::idna {

namespace {

struct IdnaCloser {
  void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};
using IdnaPtr = std::unique_ptr<UIDNA, IdnaCloser>;

// ICU always checks hyphens and lengths; browsers do neither, so these reports are ignored.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The converter is immutable once opened and ICU allows sharing it between threads.
const UIDNA* converter() {
  // The static is initialised once, even when threads race here. A failed open is remembered as
  // null, so later non-plain names fail without another attempt.
  static const IdnaPtr idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    IdnaPtr p(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                  UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                              &err));
    if (U_FAILURE(err)) p.reset();
    return p;
  }();
  return idna.get();
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII names without a Punycode label need no table look-up: lower-casing is the whole mapping.
bool plain_ascii(std::string_view domain) noexcept {
  // Punycode counts only at the start of a label: "a.XN--b" goes to ICU, while "axn--b" stays
  // plain.
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (label_start && i + 4 <= domain.size() && ascii_lower(c) == 'x' &&
        ascii_lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-')
      return false;
    label_start = c == '.';
  }
  return true;
}

std::optional<std::string> run_icu(std::string_view domain) {
  const UIDNA* idna = converter();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
    // On overflow n is the length ICU needs, so the second attempt has a buffer of exactly that
    // size. A missing final NUL is only a warning to ICU, not a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // Problems with the name itself arrive in info.errors while err still reports success, so both
    // must be checked.
    if (U_FAILURE(err) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::optional<std::string> out;
  if (plain_ascii(domain)) {
    out.emplace(domain);
    for (char& c : *out) c = ascii_lower(c);
  } else {
    out = run_icu(domain);
  }
  // A name can vanish in mapping: a lone soft hyphen is valid input but maps to nothing.
  if (out && out->empty()) return std::nullopt;
  return out;
}

}  // namespace qvn::idna
