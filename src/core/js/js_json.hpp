#pragma once
// JSON values seen the way a JavaScript reader sees them: compact text with JSON.stringify's
// number and string forms, and a nesting check, both without recursion so that a value nested a
// million levels deep costs heap, not stack.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::js_json {

// Compact text as JSON.stringify writes it: numbers in JavaScript's form ("100" for 1e2, "1e+21"),
// non-finite numbers as null, invalid UTF-8 in strings as U+FFFD. Object members come in the
// value's own (sorted) key order.
std::string stringify(const nlohmann::json& value);

// True when arrays and objects nest more than `limit` levels deep (a scalar is level 0, "[]" is
// level 1).
bool deeper_than(const nlohmann::json& value, std::size_t limit);

}  // namespace qvn::js_json
