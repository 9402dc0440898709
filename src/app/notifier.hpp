#pragma once
// The desktop's notifications, as the supervisor posts them. A notification posted under an
// identifier that is still shown replaces it; a click on its default action opens its page.

#include <string>

namespace qvn::app {

struct Notification {
  std::string identifier;
  std::string title;
  std::string body;  // shown as plain text
  bool sound = false;
  std::string url;  // the page a click opens
  bool operator==(const Notification&) const = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Failures are not reported: a desktop without notifications simply shows none.
  virtual void post(const Notification& notification) = 0;
  // Withdraws the notification shown under the identifier, if any.
  virtual void remove(const std::string& identifier) = 0;
};

}  // namespace qvn::app
