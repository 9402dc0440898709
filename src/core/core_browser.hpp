#pragma once
// The browser slot of a folder's core. A core holds at most one shared browser, attached by the
// host when browsing is enabled; the same browser serves every folder of the host. Without one,
// `browser` requests are refused and the capability list leaves the browser entries out.
//
// The core knows the browser only through this interface: the browser itself (launch, tabs,
// actions, policies, the handlers that reach into the folder) lives above the core and implements
// it.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/fs/folder.hpp"

namespace qvn {

class BridgeCore;

// The browser fields of one request, as received.
struct BrowserSpec {
  std::optional<nlohmann::json> actions;  // not an array: an empty list
  std::optional<nlohmann::json> sitePolicy;
  std::optional<nlohmann::json> approvedHosts;
  std::optional<nlohmann::json> approvedUploads;
};

// What one run gives the tool result: whether the run object's `ok` is truthy, the object's JSON
// text (members in their own order), whether it reports the user's control, and its policy block
// as a plain value.
struct BrowserAnswer {
  bool ok = false;
  std::string content;
  bool user_control = false;
  std::optional<nlohmann::json> policy_block;
};

class BrowserSlot {
 public:
  BrowserSlot() = default;
  BrowserSlot(const BrowserSlot&) = delete;
  BrowserSlot& operator=(const BrowserSlot&) = delete;
  virtual ~BrowserSlot() = default;

  // One `browser` request of a task (absent: the default task) working in `working` of the core's
  // folder: its turn, its actions and its downloads. `working` is the folder the dispatch checked,
  // held by its descriptor: every file step of the run (downloads placed, screenshots written,
  // uploads read) works beneath that descriptor and never looks the folder's path up again, so a
  // folder renamed or replaced by a link meanwhile leads nothing elsewhere. The core is read only
  // before the first wait (to make the run's file handlers), so it need not outlive the run.
  virtual boost::asio::awaitable<BrowserAnswer> run_request(const BridgeCore& core, Folder working,
                                                            std::optional<std::string> task_id, BrowserSpec fields) = 0;
  // Whether the user has taken over the browser (runs are then refused).
  virtual bool is_user_control() const = 0;
  // Taking over stops every run; handing back stops nothing.
  virtual void set_user_control(bool user) = 0;
  // Stops every run that has started; a run still waiting for its turn is not stopped.
  virtual void request_stop() = 0;
  // Starts closing the task's tab, popups and downloads and returns at once.
  virtual void start_close_task(std::optional<std::string> task_id) = 0;
  // The host's end: no run starts any more, and a browser this slot launched is closed.
  virtual boost::asio::awaitable<void> dispose() = 0;
};

}  // namespace qvn
