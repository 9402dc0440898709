/*
 * Walks a tab's chain of openers, and provides the small helpers that choose a task's key and keep
 * a tab's bounded list of dialogs.
 */
#include "browser/tabs.hpp"

#include "core/js/js_text.hpp"

namespace qvn {

namespace {
constexpr std::size_t kDialogMessageUnits = 300;
}  // namespace

Tab::Tab(std::string target_id, std::string session_id, std::uint64_t last_used, std::shared_ptr<Tab> opener)
    : target_id_(std::move(target_id)), session_id_(std::move(session_id)), opener_(std::move(opener)) {
  fields_.last_used = last_used;
}

// The tab must be owned by a shared_ptr, or shared_from_this throws. Openers already marked gone
// are included, unlike in `live_opener`.
std::vector<std::shared_ptr<Tab>> Tab::chain() {
  std::vector<std::shared_ptr<Tab>> out{shared_from_this()};
  for (auto at = opener_; at; at = at->opener_) out.push_back(at);
  return out;
}

std::shared_ptr<Tab> Tab::live_opener() const {
  for (auto at = opener_; at; at = at->opener_) {
    if (!at->gone()) return at;
  }
  return nullptr;
}

namespace local_browser {

std::string task_key(const std::optional<std::string>& task_id) {
  if (task_id && !task_id->empty()) return *task_id;
  return std::string(kDefaultTaskKey);
}

Obj dialog_record(std::string_view type, std::string_view message, bool accepted) {
  return Obj::of({{"type", type},
                  {"message", js_text::utf16_prefix(message, kDialogMessageUnits)},
                  {"handled", accepted ? "accepted" : "dismissed"}});
}

// A full list keeps its older records and drops the new one. The caller must hold the tab's lock,
// since `fields` is used directly.
bool record_dialog(Tab::Fields& fields, Obj record) {
  if (fields.dialogs.size() >= MAX_DIALOG_RECORDS) return false;
  fields.dialogs.push_back(std::move(record));
  return true;
}

}  // namespace local_browser
}  // namespace qvn
