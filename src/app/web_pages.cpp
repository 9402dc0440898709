/*
 * Builds page addresses below a given web base and opens an address only if the shared rule
 * accepts it.
 */
#include "app/web_pages.hpp"

#include "ffi/common_rules.hpp"

namespace qvn::app {

std::string task_page(std::string_view web_base, std::string_view task_id) {
  return std::string(web_base) + "/agent-tasks?task=" + ffi::encode_component(task_id);
}

std::string api_access_page(std::string_view web_base) { return std::string(web_base) + "/api-access"; }

bool is_web_address(std::string_view text) { return ffi::is_web_address(text); }

bool open_web_address(UrlOpener& opener, std::string_view text) {
  // False means nothing was opened; true does not tell how the opener fared.
  if (!is_web_address(text)) return false;
  opener.open(std::string(text));
  return true;
}

}  // namespace qvn::app
