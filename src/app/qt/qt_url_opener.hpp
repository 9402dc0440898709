#pragma once
// Opens addresses in the user's default browser.

#include "app/web_pages.hpp"

namespace qvn::app {

class QtUrlOpener : public UrlOpener {
 public:
  void open(const std::string& url) override;
};

}  // namespace qvn::app
