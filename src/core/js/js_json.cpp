#include "core/js/js_json.hpp"

#include <cmath>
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
