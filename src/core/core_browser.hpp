#pragma once
// The browser slot of a folder's core. A core holds at most one shared browser, attached by the
// host when browsing is enabled; the same browser serves every folder of the host. Without one,
// `browser` requests are refused and the capability list leaves the browser entries out.
//
// The core knows the browser only through this interface: the browser itself (launch, tabs,
// actions, policies) lives above the core and implements it.

#include <optional>
#include <string>

namespace qvn {

class BrowserSlot {
 public:
  BrowserSlot() = default;
  BrowserSlot(const BrowserSlot&) = delete;
  BrowserSlot& operator=(const BrowserSlot&) = delete;
  virtual ~BrowserSlot() = default;

  // Whether the user has taken over the browser (runs are then refused).
  virtual bool is_user_control() const = 0;
  // Taking over stops every run; handing back stops nothing.
  virtual void set_user_control(bool user) = 0;
  // Stops every run that has started, and every run waiting for its turn.
  virtual void request_stop() = 0;
  // Starts closing the task's tab, popups and downloads and returns at once.
  virtual void start_close_task(std::optional<std::string> task_id) = 0;
};

}  // namespace qvn
