#pragma once
// JSON text in and out. Frames and results go out as compact text with their object keys in
// sorted order (nlohmann::json keeps objects in a std::map); text that is not valid UTF-8 must
// never abort a reply, so it is written with U+FFFD in place of the bad bytes. Parsing reports
// failure as an empty optional instead of an exception.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::json {

// Compact text (no spaces), keys sorted, non-ASCII written as UTF-8, invalid UTF-8 replaced.
std::string dump_compact(const nlohmann::json& value);

// The value of a complete JSON text, or nullopt when the text is not valid JSON (including
// invalid UTF-8 and unpaired surrogate escapes). Numbers past the double range are read as
// JSON.parse reads them: ±infinity, and 0 (keeping the sign) below the smallest subnormal.
std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace qvn::json
