/*
 * Works out, after an action was refused, which refusal to report. The causes are tested in a
 * fixed order, unusable address, then upload, then site, and the first that fits sets the kind.
 * The other two builders take their kind as given.
 */
#include "browser/policy_block.hpp"

#include <algorithm>
#include <utility>

#include "browser/js_value.hpp"

namespace qvn::policy_block {

namespace {

using Value = nlohmann::json;

// A missing type and one that is not a string, such as 5, both give "unknown".
std::string action_name(const Value* action) {
  const Value* type = js_value::present_member(action, "type");
  return type != nullptr && type->is_string() ? type->get<std::string>() : std::string("unknown");
}

}  // namespace

PolicyBlock policy_block_of(const Value& action, const std::optional<std::string>& page_host,
                            const SitePolicy& policy) {
  PolicyBlock block{action_name(&action), std::nullopt, "site_off_list"};
  const Value* type = js_value::member(action, "type");
  if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "goto" &&
      !site_policy::is_navigable(js_value::member(action, "url"))) {
    block.kind = "blocked_url";
    return block;
  }
  // Tested before the site rules, so an upload on a denied host is reported as upload_unapproved,
  // with the page's host.
  if (site_policy::classify(&action) == ActionClass::upload) {
    block.kind = "upload_unapproved";
    block.host = page_host;
    return block;
  }
  auto host = site_policy::needs_approval(action, page_host, policy);
  // With no host to name, the block keeps its initial site_off_list.
  if (!host || host->empty()) return block;
  const bool denied = std::any_of(policy.deny.begin(), policy.deny.end(),
                                  [&](const std::string& p) { return site_policy::host_matches(*host, p); });
  block.kind = denied ? "site_denied" : "site_off_list";
  block.host = std::move(host);
  return block;
}

PolicyBlock user_control_block(const Value* action) {
  return PolicyBlock{action_name(action), std::nullopt, "user_control"};
}

PolicyBlock upload_rejected_block(std::optional<std::string> host) {
  return PolicyBlock{"uploadFile", std::move(host), "upload_rejected"};
}

}  // namespace qvn::policy_block
