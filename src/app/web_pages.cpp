#include "app/web_pages.hpp"

#include "url/percent.hpp"
#include "url/url.hpp"

namespace qvn::app {

std::string task_page(std::string_view web_base, std::string_view task_id) {
  return std::string(web_base) + "/agent-tasks?task=" + percent::encode(task_id, percent::kComponent);
}

std::string api_access_page(std::string_view web_base) { return std::string(web_base) + "/api-access"; }

bool is_web_address(std::string_view text) {
  const auto url = Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

bool open_web_address(UrlOpener& opener, std::string_view text) {
  if (!is_web_address(text)) return false;
  opener.open(std::string(text));
  return true;
}

}  // namespace qvn::app
