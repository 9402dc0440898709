#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace qvn::json {

namespace {

using Value = nlohmann::json;

// A number token past the double range: which number of the text it is (counting every number
// token from 0) and its sign.
struct Overflow {
  std::size_t ordinal = 0;
  bool negative = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_number(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The decimal order of a number token's value (floor of log10), saturated: "123" gives 2,
// "0.05" gives -2, "1e400" gives 400. Only asked for tokens with a non-zero digit.
long long decimal_order(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  long long order = -1;
  bool seen_nonzero = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    seen_nonzero = seen_nonzero || token[i] != '0';
    if (seen_nonzero) ++order;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (seen_nonzero) continue;
      if (token[i] != '0') seen_nonzero = true;
      --order;
    }
    if (!seen_nonzero) order = 0;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    constexpr long long kCap = 1'000'000'000'000LL;
    long long exponent = 0;
    for (; i < token.size() && is_digit(token[i]); ++i) exponent = std::min(kCap, exponent * 10 + (token[i] - '0'));
    order += negative ? -exponent : exponent;
  }
  return order;
}

// Whether the token is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool number_grammar(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Whether the token is a number whose value lies beyond the largest double (underflow is no
// overflow: the reader already makes those 0 or a subnormal, as JavaScript does). A token that
// is not a number at all stays as it is, so the parser refuses it.
bool overflows(std::string_view token) {
  if (!number_grammar(token)) return false;
  double value = 0;
  const std::from_chars_result read = std::from_chars(token.data(), token.data() + token.size(), value);
  return read.ec == std::errc::result_out_of_range && decimal_order(token) > 0;
}

// The text with every number token past the double range written as 0, and those tokens; the
// text unchanged (and no tokens) when there is none. Only the tokens of a valid text matter:
// any other text is refused by the parser whatever this makes of it.
std::pair<std::string, std::vector<Overflow>> tame_overflows(std::string_view text) {
  std::string out;
  std::vector<Overflow> found;
  std::size_t ordinal = 0;
  bool in_string = false;
  std::size_t copied = 0;  // text before this is in `out` or needs no change
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_number(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    if (overflows(token)) {
      out.append(text.substr(copied, i - copied));
      out += '0';
      copied = end;
      found.push_back(Overflow{ordinal, c == '-'});
    }
    ++ordinal;
    i = end;
  }
  if (found.empty()) return {std::string(), {}};
  out.append(text.substr(copied));
  return {std::move(out), std::move(found)};
}

// Builds the value as the shared DOM reader does, turning the numbers that stand for tokens past
// the double range back into infinities.
class InfinityReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Value>;

  InfinityReader(Value& root, const std::vector<Overflow>& overflows) : dom_(root, false), overflows_(overflows) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return infinity() ? put_infinity() : dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return infinity() ? put_infinity() : dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) {
    return infinity() ? put_infinity() : dom_.number_float(v, s);
  }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Value::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }
  bool errored() const { return dom_.is_errored(); }

 private:
  // Whether the number now read stands for a token past the double range; counts it.
  bool infinity() {
    const std::size_t ordinal = numbers_++;
    if (next_ == overflows_.size() || overflows_[next_].ordinal != ordinal) return false;
    negative_ = overflows_[next_++].negative;
    return true;
  }
  bool put_infinity() {
    const double inf = std::numeric_limits<double>::infinity();
    return dom_.number_float(negative_ ? -inf : inf, {});
  }

  Dom dom_;
  const std::vector<Overflow>& overflows_;
  std::size_t numbers_ = 0;
  std::size_t next_ = 0;
  bool negative_ = false;
};

// The text read again with its numbers past the double range as JSON.parse reads them.
std::optional<Value> parse_with_infinities(std::string_view text) {
  auto [tamed, overflows] = tame_overflows(text);
  if (overflows.empty()) return std::nullopt;
  Value root;
  InfinityReader reader(root, overflows);
  if (!Value::sax_parse(tamed, &reader) || reader.errored()) return std::nullopt;
  return root;
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
    // The reader refuses a number past the double range, which JavaScript reads as an infinity.
    return parse_with_infinities(text);
  } catch (const std::exception&) {
    // Parsing without exceptions can still run out of memory; treat it as unreadable input.
    return std::nullopt;
  }
}

}  // namespace qvn::json
