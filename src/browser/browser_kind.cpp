/*
 * Delegates the whole conversion to `result::json_to_value` and keeps no state.
 */
#include "browser/browser_kind.hpp"

namespace qvn::browser_kind {

nlohmann::json json_value(const Json& value) { return result::json_to_value(value); }

}  // namespace qvn::browser_kind
