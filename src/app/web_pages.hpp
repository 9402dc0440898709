#pragma once
// The service's web pages that the application opens in the user's browser, and the one road by
// which any address is opened: only http and https addresses ever reach the opener.

#include <string>
#include <string_view>

namespace qvn::app {

// Opens an address in the user's default browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

// The page of one task under the web base: "/agent-tasks?task=" and the id, percent-encoded as
// one component, so an id can neither leave the value ("&", "#") nor climb the path ("/", "..").
std::string task_page(std::string_view web_base, std::string_view task_id);

// The API-access page under the web base.
std::string api_access_page(std::string_view web_base);

// True when the text is a URL whose scheme is http or https.
bool is_web_address(std::string_view text);

// Opens the text when it is an http or https URL; answers whether it did.
bool open_web_address(UrlOpener& opener, std::string_view text);

}  // namespace qvn::app
