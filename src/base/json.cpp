#include "base/json.hpp"

namespace qvn::json {

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    // Parsing without exceptions can still run out of memory; treat it as unreadable input.
    return std::nullopt;
  }
}

}  // namespace qvn::json
