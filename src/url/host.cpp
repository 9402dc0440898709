/*
 * Turns the host part of a URL into its kind and its normal text, or an error. `parse` picks the
 * path: brackets lead to the IPv6 reader, an opaque host is only checked and percent-encoded, and
 * the rest is decoded, turned into an ASCII domain and checked again. A domain whose last part
 * looks like a number must then read as an IPv4 address. Addresses go through binary form and are
 * written anew, so different spellings of one address end as the same text.
 */
#include "url/host.hpp"

#include <array>
#include <vector>

#include "base/utf.hpp"
#include "url/idna.hpp"
#include "url/percent.hpp"

namespace qvn {

// IPv6 text is stored with its brackets: "[::1]" gives "::1" here. The result is a view into
// `text`, not a copy.
std::string_view UrlHost::address() const noexcept {
  std::string_view t = text;
  if (kind == HostKind::IPv6 && t.size() >= 2) t = t.substr(1, t.size() - 2);
  return t;
}

namespace url_host {

namespace {

using Groups = std::array<std::uint16_t, 8>;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool forbidden_host(unsigned char c) noexcept {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// A percent sign is refused here but not by `forbidden_host`: an opaque host may carry escapes,
// while a domain has been decoded before this check.
bool forbidden_domain(unsigned char c) noexcept {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of a dotted IPv4 address: decimal, octal after a leading 0, hex after 0x. Values
// past 2^32 saturate, which every caller rejects.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // Only a part empty from the start is refused; "0x" loses its prefix, has no digits left and
  // counts as 0.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const int d = hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Clamping after each digit keeps the next multiplication far below 64 bits, however long the
    // part is.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Gives one part more than there are dots, empty ones included, so the result always has a
// `back()`: "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((a >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// The dotted-quad tail of an IPv6 address, written into two groups starting at `group`.
bool ipv6_ipv4_tail(std::string_view s, std::size_t& i, Groups& a, std::size_t& group) {
  int seen = 0;
  while (i < s.size()) {
    if (seen > 0) {
      if (s[i] != '.' || seen >= 4) return false;
      ++i;
    }
    if (i >= s.size() || !is_digit(s[i])) return false;
    int value = -1;
    while (i < s.size() && is_digit(s[i])) {
      const int d = s[i] - '0';
      // -1 means no digit yet and 0 a zero already read, so "0" passes and "01" fails.
      if (value == 0) return false;  // no leading zeros
      value = value < 0 ? d : value * 10 + d;
      if (value > 255) return false;
      ++i;
    }
    a[group] = static_cast<std::uint16_t>(a[group] * 0x100 + value);
    ++seen;
    if (seen == 2 || seen == 4) ++group;
  }
  return seen == 4;
}

std::optional<Groups> parse_ipv6(std::string_view s) {
  Groups a{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i = 2;
    // `compress` is the index just after the one zero group that "::" stands for at least; the
    // groups read after it are moved to the end later.
    compress = ++group;
  }
  while (i < s.size()) {
    if (group == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < s.size() && hex_digit(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0 || group > 6) return std::nullopt;
      // The digits were read as hex; step back so that the tail reads them as decimal. The tail
      // fills two groups, so it must start at group 6 or earlier.
      i -= length;
      if (!ipv6_ipv4_tail(s, i, a, group)) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A single colon at the end is refused; in "1::" the second colon is still to come and is
      // handled by the next round.
      if (i == s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    a[group++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the groups read after "::" to the end, last one first, and the zeros into the gap. For
    // "::1", `compress` is 1 and `group` 2, so one swap puts the 1 from a[1] into a[7].
    std::size_t swaps = group - *compress;
    for (std::size_t p = 7; p != 0 && swaps > 0; --p, --swaps)
      std::swap(a[p], a[*compress + swaps - 1]);
  } else if (group != 8) {
    return std::nullopt;
  }
  return a;
}

// `best` stays 8, which no index reaches, when no run is long enough; `best_len` starts at 1 so
// that a lone zero group is written as "0". The strict comparison keeps the first of equal runs.
std::string serialize_ipv6(const Groups& a) {
  // The first longest run of two or more zero groups is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier group its own colon is already written, so one more completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (a[i] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Parsed<UrlHost> parse_opaque(std::string_view input) {
  for (const char c : input)
    if (forbidden_host(static_cast<unsigned char>(c)))
      return Parsed<UrlHost>::failure("Invalid URL: forbidden character in host");
  return UrlHost{input.empty() ? HostKind::Empty : HostKind::Opaque,
                 percent::encode(input, percent::kC0Control)};
}

}  // namespace

// A single final dot is ignored. The digit test catches what `ipv4_number` refuses: "09" is no
// octal number but still counts, so `parse` reports a bad IPv4 address rather than taking it as a
// domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (const char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the others leave: "1.2.3" has two left, so 3 must be below
  // 65536 and the address is 1.2.0.3. With one to four numbers, one to four bytes are free.
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

Parsed<UrlHost> parse(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return Parsed<UrlHost>::failure("Invalid URL: unclosed IPv6 address");
    const auto groups = parse_ipv6(input.substr(1, input.size() - 2));
    if (!groups) return Parsed<UrlHost>::failure("Invalid URL: invalid IPv6 address");
    return UrlHost{HostKind::IPv6, serialize_ipv6(*groups)};
  }
  if (opaque) return parse_opaque(input);
  // Decoding comes before the forbidden-character check, so an escaped "%2F" cannot bring a slash
  // into the domain.
  const std::string domain = utf::sanitize_utf8(percent::decode(input));
  auto ascii = idna::domain_to_ascii(domain);
  if (!ascii) return Parsed<UrlHost>::failure("Invalid URL: invalid domain name");
  for (const char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c)))
      return Parsed<UrlHost>::failure("Invalid URL: forbidden character in host");
  // Tested on the ASCII form, so digits that IDNA maps to ASCII count as well.
  if (ends_in_number(*ascii)) {
    const auto v4 = parse_ipv4(*ascii);
    if (!v4) return Parsed<UrlHost>::failure("Invalid URL: invalid IPv4 address");
    return UrlHost{HostKind::IPv4, serialize_ipv4(*v4)};
  }
  return UrlHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace url_host
}  // namespace qvn
