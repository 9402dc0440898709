#pragma once
// The record of an action the site policy or the user's control refused, in a form the service
// turns into an approval prompt: which action, on which host, and why.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/site_policy.hpp"

namespace qvn {

struct PolicyBlock {
  std::string action;               // the action's `type`, or "unknown"
  std::optional<std::string> host;  // none when no host applies
  std::string kind;  // blocked_url, site_off_list, site_denied, upload_unapproved, user_control, upload_rejected
  friend bool operator==(const PolicyBlock&, const PolicyBlock&) = default;
};

namespace policy_block {

// The block of an action that `site_policy::check_action` refused.
PolicyBlock policy_block_of(const nlohmann::json& action, const std::optional<std::string>& page_host,
                            const SitePolicy& policy);

// The action (nullptr: none) was not run because the user controls the browser.
PolicyBlock user_control_block(const nlohmann::json* action);

// The upload's files were refused.
PolicyBlock upload_rejected_block(std::optional<std::string> host);

}  // namespace policy_block
}  // namespace qvn
