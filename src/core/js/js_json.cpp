#include "core/js/js_json.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/js/js_number.hpp"

namespace qvn::js_json {
namespace {

using Value = nlohmann::json;

// JSON.stringify and the shared writer escape strings alike (short escapes, \u00xx for other
// control characters, everything else as UTF-8).
void write_string(std::string& out, const std::string& raw) { out += json::dump_compact(Value(raw)); }

// The value of four hexadecimal digits at text[at], or nullopt.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void write_number(std::string& out, double v) {
  out += std::isfinite(v) ? js_number::to_string(v) : "null";
}

// An array or object being written: the next member to write.
struct Open {
  const Value* value;
  Value::const_iterator next;
  bool first = true;
};

// Writes a scalar, or opens a container by pushing it.
void begin_value(std::string& out, std::vector<Open>& stack, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: write_number(out, v.get<double>()); break;
    case Value::value_t::array:
      out += '[';
      stack.push_back(Open{&v, v.cbegin()});
      break;
    case Value::value_t::object:
      out += '{';
      stack.push_back(Open{&v, v.cbegin()});
      break;
    default: out += "null"; break;  // null; binary and discarded have no JavaScript form
  }
}

}  // namespace

std::string stringify(const Value& value) {
  std::string out;
  std::vector<Open> stack;
  begin_value(out, stack, value);
  while (!stack.empty()) {
    Open& top = stack.back();
    const bool is_object = top.value->is_object();
    if (top.next == top.value->cend()) {
      out += is_object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    const auto member = top.next++;
    if (is_object) {
      write_string(out, member.key());
      out += ':';
    }
    begin_value(out, stack, *member);  // may grow the stack: `top` is not used after this
  }
  return out;
}

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
    if (!unit || (!is_high(*unit) && !is_low(*unit))) {
      out.append(text.substr(i, 2));  // any other escape, copied whole so its second byte is not read again
      i += 2;
      continue;
    }
    const bool escape_follows = text.size() >= i + 8 && text.compare(i + 6, 2, "\\u") == 0;
    const std::optional<unsigned> next = escape_follows ? hex4(text, i + 8) : std::nullopt;
    const bool paired = is_high(*unit) && next && is_low(*next);
    if (paired) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

std::optional<Value> parse(std::string_view text) {
  // JSON.parse knows no byte-order mark; the shared reader would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (text.find("\\u") == std::string_view::npos) return json::parse(text);
  return json::parse(replace_lone_surrogates(text));
}

bool deeper_than(const Value& value, std::size_t limit) {
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (level + 1 > limit) return true;
    for (const auto& child : *v) pending.emplace_back(&child, level + 1);
  }
  return false;
}

}  // namespace qvn::js_json
