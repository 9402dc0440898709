/*
 * Builds the ordered objects a run reports, with error records extending the common head so that
 * failed actions start like the others.
 */
#include "browser/run.hpp"

#include <utility>

namespace qvn::run {

Obj head(const nlohmann::json& action, std::uint64_t i) {
  Obj out;
  out.set("i", i);
  if (action.is_object()) {
    // The type is copied as it stands, so a numeric type stays a number.
    if (const auto type = action.find("type"); type != action.end()) out.set("type", Json(*type));
  }
  return out;
}

Obj error_record(const nlohmann::json& action, std::uint64_t i, std::string error) {
  Obj out = head(action, i);
  out.set("ok", false);
  out.set("error", std::move(error));
  return out;
}

Obj failed(std::string message) {
  Obj out;
  out.set("ok", false);
  out.set("results", Json(Json::List{}));
  out.set("error", std::move(message));
  return out;
}

Obj policy_block_obj(const PolicyBlock& block) {
  Obj out;
  out.set("kind", block.kind);
  // The host key is set even without a host, as null.
  out.set("host", block.host ? Json(*block.host) : Json());
  out.set("action", block.action);
  return out;
}

}  // namespace qvn::run
