#pragma once
// Parsing of JSON texts that may be megabytes long, such as frames carrying a file's content.
//
// The general reader (json::parse) spends tens of nanoseconds per byte of string content. Here
// one pass over the text finds the long string literals that need no decoding (no escapes, no
// control characters, valid UTF-8: the base64 content of a write, for instance) and lifts them
// out; the general reader then parses the small rest, and the lifted strings go back into their
// places. The value is exactly the one json::parse gives, and so is every refusal.
//
// The same pass also measures the nesting, so texts nested deeper than a bound are refused before
// anything is parsed.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::json {

// The value of the text, as json::parse gives it; nothing when the text is not JSON or when its
// arrays and objects nest deeper than `max_depth`. Safe to call from any thread.
std::optional<nlohmann::json> parse_large(std::string_view text, int max_depth);

}  // namespace qvn::json
