/*
 * Parses in one pass over the text: the encoding check and trimming come first, then one optional
 * sign, then digits added up with an overflow test before each step.
 */
#include "base/env_number.hpp"

#include "base/utf.hpp"

namespace qvn::env_number {

namespace {

bool is_trimmed_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trimmed_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trimmed_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::optional<std::string_view> value) {
  if (!value || !utf::is_valid_utf8(*value)) return std::nullopt;
  std::string_view digits = trim(*value);
  // Only one sign is dropped, so "++5" and "+ 5" fail in the digit loop and "+" alone is empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = UINT64_MAX;
  std::uint64_t result = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161, a 5 gives exactly UINT64_MAX, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (result > (kMax - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

}  // namespace qvn::env_number
