#pragma once
// JavaScript's conversions for the browser code. The agent writes its action fields thinking in
// JavaScript, and values read back from the page are JavaScript values, so fields are interpreted
// with JavaScript's truthiness, ToNumber and ToString. A value is given as a pointer: nullptr
// stands for undefined (a member missing from the action object).
//
// Two places deliberately differ from JavaScript: ToNumber of any array is NaN (an array is never
// converted through its text), and hexadecimal, octal and binary strings are accumulated digit by
// digit in double precision.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::js_value {

bool js_truthy(const nlohmann::json* value);

double js_number(const nlohmann::json* value);

// ToString of a present value.
std::string js_string(const nlohmann::json& value);

// "" for undefined and null, otherwise `js_string`.
std::string str_of(const nlohmann::json* value);

std::string number_to_string(double x);

double string_to_number(std::string_view text);

// The text as a JSON string literal, quotation marks included: safe to place inside a script.
std::string json_string(std::string_view text);

// `value.key`: the member, or nullptr (undefined) when the value is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// `value?.key`, with a null member counted as absent too: nullptr for an absent value, a missing
// key or a null member.
const nlohmann::json* present_member(const nlohmann::json* value, std::string_view key);

// Full Unicode lower-case mapping, as String.prototype.toLowerCase (final sigma included).
std::string js_to_lower(std::string_view text);

}  // namespace qvn::js_value
