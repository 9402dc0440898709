#pragma once
// JSON values seen the way a JavaScript reader sees them: compact text with JSON.stringify's
// number and string forms, and a nesting check, both without recursion so that a value nested a
// million levels deep costs heap, not stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::js_json {

// Compact text as JSON.stringify writes it: numbers in JavaScript's form ("100" for 1e2, "1e+21"),
// non-finite numbers as null, invalid UTF-8 in strings as U+FFFD. Object members come in the
// value's own (sorted) key order.
std::string stringify(const nlohmann::json& value);

// The value of a JSON text as JSON.parse reads it, or nullopt where JSON.parse throws: a leading
// byte-order mark is an error, the last of repeated keys wins, and an escaped unpaired surrogate
// (kept by JavaScript, not representable in UTF-8) becomes U+FFFD.
std::optional<nlohmann::json> parse(std::string_view text);

// The text with every escaped unpaired surrogate inside a JSON string written as \uFFFD; an
// escaped pair stays as it is. JavaScript writes such escapes, and the JSON reader refuses them.
std::string replace_lone_surrogates(std::string_view text);

// True when arrays and objects nest more than `limit` levels deep (a scalar is level 0, "[]" is
// level 1).
bool deeper_than(const nlohmann::json& value, std::size_t limit);

}  // namespace qvn::js_json
