#pragma once
// The browser tool's values as they leave the browser code: a result member handed to the tool
// result (whose objects print with sorted keys) becomes a plain JSON value.

#include <nlohmann/json.hpp>

#include "browser/obj.hpp"

namespace qvn::browser_kind {

// Plain values are copied; a nested object becomes a plain object with sorted keys (its member
// order is not kept); a list becomes an array of its converted items.
nlohmann::json json_value(const Json& value);

}  // namespace qvn::browser_kind
