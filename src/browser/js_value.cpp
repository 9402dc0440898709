/*
 * Converts JSON values to JavaScript booleans, numbers and strings, and looks up object members as
 * pointers whose null stands for undefined. js_number hands text to string_to_number, which trims
 * it, tries a radix prefix, then a sign, Infinity and the decimal grammar; js_string sends numbers
 * through number_to_string. The grammar is checked before std::from_chars sees the text, since
 * that function also accepts words such as "nan" that JavaScript refuses. No state is kept between
 * calls, and text that is no number yields NaN rather than an error.
 */
#include "browser/js_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/js/js_json.hpp"
#include "core/js/js_number.hpp"
#include "core/js/js_text.hpp"

namespace qvn::js_value {
namespace {

using Value = nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's single test against the base rejects these
  // characters too.
  return 99;
}

// The base of a "0x", "0o" or "0b" prefix, or 0.
int prefix_base(std::string_view text) {
  if (text.size() < 2 || text[0] != '0') return 0;
  switch (text[1]) {
    case 'x': case 'X': return 16;
    case 'o': case 'O': return 8;
    case 'b': case 'B': return 2;
    default: return 0;
  }
}

// Takes the digits after the prefix: "1F" in base 16 gives 1 * 16 + 15 = 31. A bare "0x" leaves no
// digits and is NaN, as is a digit outside the base, such as the 2 in "0b12".
double radix_number(std::string_view digits, int base) {
  if (digits.empty()) return kNaN;
  double value = 0;
  for (const char c : digits) {
    const int d = digit_value(c);
    if (d >= base) return kNaN;
    value = value * base + d;
  }
  return value;
}

// Where a decimal literal (digits, optional point and digits, optional exponent) ends; the
// literal must hold at least one digit before or after the point.
std::optional<std::size_t> decimal_literal_end(std::string_view text) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused whole instead of
    // ending after the 1.
    if (i == first) return std::nullopt;
  }
  return i;
}

// A literal too large or too small for a double: infinity or zero by its decimal magnitude.
double out_of_range(std::string_view literal) {
  const auto e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  const auto point = mantissa.find('.');
  const auto first_nonzero = mantissa.find_first_of("123456789");
  // Position of the leading significant digit relative to the point.
  const auto int_digits = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
  const auto lead = static_cast<std::int64_t>(first_nonzero) - (point != std::string_view::npos && first_nonzero > point);
  // The value lies between 0.1 and 1 times ten to this power: "12" gives 2 - 0 = 2, and "0.001"
  // gives 1 - 3 = -2, its first nonzero digit being at index 3 once the point is left out.
  std::int64_t magnitude = int_digits - lead;
  if (e != std::string_view::npos) {
    std::string_view exp = literal.substr(e + 1);
    const bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    std::int64_t value = 0;
    // Capped at each step so that an exponent of any length cannot overflow the integer; the sign
    // of the sum is all that counts.
    for (const char c : exp) value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    magnitude += negative ? -value : value;
  }
  return magnitude > 0 ? kInf : 0.0;
}

// Expects an unsigned literal that decimal_literal_end accepted in full, as from_chars takes no
// leading plus.
double decimal_number(std::string_view literal) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value,
                                         std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves the value untouched,
  // so the literal itself must tell "1e400" (infinity) from "1e-400" (zero).
  if (ec == std::errc::result_out_of_range) return out_of_range(literal);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return kNaN;
  return value;
}

}  // namespace

bool js_truthy(const Value* value) {
  if (!value) return false;
  switch (value->type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return value->get<bool>();
    case Value::value_t::number_integer: return value->get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
    case Value::value_t::number_float: {
      const double d = value->get<double>();
      // NaN compares unequal to 0, so it needs its own test to count as false.
      return d != 0 && !std::isnan(d);
    }
    // Only the length counts: "0" and "false" are truthy.
    case Value::value_t::string: return !value->get_ref<const std::string&>().empty();
    default: return true;  // arrays and objects, even empty ones
  }
}

double js_number(const Value* value) {
  if (!value) return kNaN;
  switch (value->type()) {
    case Value::value_t::null: return 0;
    case Value::value_t::boolean: return value->get<bool>() ? 1 : 0;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return value->get<double>();
    case Value::value_t::string: return string_to_number(value->get_ref<const std::string&>());
    default: return kNaN;  // arrays (deliberately, whatever they hold) and objects
  }
}

std::string js_string(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    // Integers pass through double as well, so one beyond 2^53 is rounded as JavaScript would:
    // 9007199254740993 becomes 9007199254740992.
    case Value::value_t::number_float: return number_to_string(value.get<double>());
    case Value::value_t::string: return value.get<std::string>();
    case Value::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        // A null item leaves its place empty but keeps its comma, and nested arrays flatten into
        // the text: [1,null,[2,3]] gives "1,,2,3".
        if (!item.is_null()) out += js_string(item);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

std::string str_of(const Value* value) {
  if (!value || value->is_null()) return "";
  return js_string(*value);
}

std::string number_to_string(double x) { return js_number::to_string(x); }

double string_to_number(std::string_view text) {
  text = js_text::js_trim(text);
  if (text.empty()) return 0;
  // Tested before the sign is removed, so "-0x10" never counts as hexadecimal: the decimal scan
  // then stops after its 0 and the result is NaN.
  if (const int base = prefix_base(text)) return radix_number(text.substr(2), base);
  double sign = 1;
  if (text[0] == '+' || text[0] == '-') {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (text.empty()) return kNaN;
  if (text == "Infinity") return sign * kInf;
  const auto end = decimal_literal_end(text);
  // The literal must reach the end of the text: in "12px" it ends at 2 of 4 characters, hence NaN.
  if (!end || *end != text.size()) return kNaN;
  // Multiplying by the sign keeps negative zero for "-0".
  return sign * decimal_number(text);
}

std::string json_string(std::string_view text) { return js_json::stringify(Value(std::string(text))); }

std::string js_to_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The pointer refers into the given value, so it must not be used after that value is changed or
// destroyed. A member holding null is still returned here.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* present_member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  const nlohmann::json* m = member(*value, key);
  return m != nullptr && !m->is_null() ? m : nullptr;
}

}  // namespace qvn::js_value
