#pragma once
// The browser slot of a folder's core. A core holds at most one shared local browser, attached by
// the host when browsing is enabled and a browser was found; the same browser serves every folder
// of the host. Without one, `browser` requests are refused and the capability list leaves the
// browser entries out.
//
// The browser's own machinery (launch, tabs, actions, policies) lives with the browser; what
// the core uses of it goes through the `BridgeCore` members defined in core_browser.cpp.

namespace qvn {

class LocalBrowser {
 public:
  LocalBrowser() = default;
  LocalBrowser(const LocalBrowser&) = delete;
  LocalBrowser& operator=(const LocalBrowser&) = delete;
};

}  // namespace qvn
