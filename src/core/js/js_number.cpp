/*
 * Prints a double by splitting it into decimal digits and a point position, then choosing one of
 * four layouts from the two. to_string deals with NaN, zero and the infinities first, because
 * shortest_digits relies on a finite value above zero.
 */
#include "core/js/js_number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qvn::js_number {
namespace {

// The shortest round-trip digits of a finite, non-zero, positive value and its decimal point
// position n: the value is 0.d1d2...dk x 10^n.
struct Digits {
  std::string digits;
  int n = 0;
};

Digits shortest_digits(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  // Form: d[.ddd]e[+-]xx
  const auto e = text.find('e');
  Digits out;
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exp = 0;
  const auto exp_text = text.substr(e + 1);
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  const char* first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(first, exp_text.data() + exp_text.size(), exp);
  // The text has one digit before its point, while n counts from in front of that digit: 1.5e+02
  // gives the digits 15 and n = 3.
  out.n = exp + 1;
  return out;
}

}  // namespace

std::string to_string(double v) {
  if (std::isnan(v)) return "NaN";
  if (v == 0) return "0";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";

  std::string out = v < 0 ? "-" : "";
  const auto [digits, n] = shortest_digits(std::fabs(v));
  const int k = static_cast<int>(digits.size());

  // An integer, padded with zeros: 100 has the digit 1 and n = 3, so two zeros follow.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // For 0.00015 the digits are 15 and n = -3, so three zeros go between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace qvn::js_number
