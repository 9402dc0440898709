#pragma once
// The tab of one agent task in the shared local browser. Every task that uses the browser gets a
// page target of its own, attached to a flat protocol session that every page command of the
// task's runs carries. Tasks without an id share the "_default" tab.
//
// The target and session ids never change once the tab exists; what runs and the event loop
// change (dialog records, the dialog answer, the prompt text, the last-used stamp) sits behind
// the tab's own mutex.
//
// A tab made for a followed popup keeps the tab it was opened from (its opener) for as long as
// it lives: the task returns there when the popup closes. The opener is not counted against the
// tab limit and is closed with the task. A tab whose page has closed is marked gone (once, for
// good); the local browser then drops it from its table. Lock order: a local browser's state first, then a tab; neither is held
// across a protocol command.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/obj.hpp"

namespace qvn {

inline constexpr std::size_t MAX_BROWSER_TABS = 4;
inline constexpr std::size_t MAX_POPUP_ENTRIES = 64;
inline constexpr std::size_t MAX_DIALOG_RECORDS = 20;

class Tab : public std::enable_shared_from_this<Tab> {
 public:
  // What runs and the event loop change.
  struct Fields {
    // JavaScript dialogs seen since the run context last emptied the list, at most
    // MAX_DIALOG_RECORDS: {type, message, handled}.
    std::vector<Obj> dialogs;
    // The text a `prompt` dialog gets when it is accepted; set by the `dialog` action.
    std::optional<std::string> prompt_text;
    // The local browser's clock when the tab was last handed to a run.
    std::uint64_t last_used = 0;
    // Whether confirm and prompt dialogs are accepted; set by the `dialog` action.
    bool dialog_answer = false;
  };

  // The fields, locked for as long as this lives.
  class Locked {
   public:
    Fields* operator->() const { return fields_; }
    Fields& operator*() const { return *fields_; }

   private:
    friend class Tab;
    Locked(std::mutex& mu, Fields& fields) : guard_(mu), fields_(&fields) {}
    std::unique_lock<std::mutex> guard_;
    Fields* fields_;
  };

  Tab(std::string target_id, std::string session_id, std::uint64_t last_used,
      std::shared_ptr<Tab> opener = nullptr);
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  // The tab this popup was opened from; null for a task's own tab.
  const std::shared_ptr<Tab>& opener() const { return opener_; }
  // This tab and its openers, nearest first: the pages the task holds.
  std::vector<std::shared_ptr<Tab>> chain();
  // The nearest opener whose page is still open.
  std::shared_ptr<Tab> live_opener() const;

  bool gone() const { return gone_.load(); }
  void mark_gone() { gone_.store(true); }

  Locked lock() { return Locked(mu_, fields_); }

 private:
  const std::string target_id_;
  const std::string session_id_;
  const std::shared_ptr<Tab> opener_;
  std::atomic<bool> gone_{false};
  std::mutex mu_;
  Fields fields_;
};

// The tab table of a local browser: (task key, tab) in table order.
using TabTable = std::vector<std::pair<std::string, std::shared_ptr<Tab>>>;
// Popup targets and the task each follows, oldest first.
using PopupList = std::vector<std::pair<std::string, std::string>>;

namespace local_browser {

inline constexpr std::string_view kDefaultTaskKey = "_default";

// The request's task id when present and not empty, else "_default".
std::string task_key(const std::optional<std::string>& task_id);

// The record of one dialog: `type`, `message` (at most 300 UTF-16 units, never splitting a code
// point) and `handled` ("accepted" or "dismissed").
Obj dialog_record(std::string_view type, std::string_view message, bool accepted);

// Appends the record when the tab holds fewer than MAX_DIALOG_RECORDS; false when it was full.
bool record_dialog(Tab::Fields& fields, Obj record);

}  // namespace local_browser
}  // namespace qvn
