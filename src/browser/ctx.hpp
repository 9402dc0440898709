#pragma once
// The run context of one `browser` request: the wrapper around every plain action of the run
// (dialog records, the stop, the site policy, the empty-page guard, the upload's files, the
// action itself, stopping the page's loading after a cut-short step) and the page primitives the
// actions are made of, all in the task's tab.
//
// Every waiting primitive (reading the address, navigating, readiness, element and role polls,
// conditions, the pause of `wait`) races the run's stop signal: the stop wins at once, the losing
// step is cancelled (its pending command, waiter and timer withdrawn), and `cut` records that a
// step was cut short. Single protocol commands are not raced.
//
// The tab's ids are read at each use, never kept: a click may move the task's tab to a popup in
// the middle of a run. The tab's ids do not change, so following a popup puts a new tab for it in
// the task's place in the local browser's table (carrying the dialog answer and prompt text, and
// keeping the opener's tab) and in this context. When the popup closes the local browser puts the
// opener back, and this context follows the table at its next use of the tab; when the task's
// last page has closed, every step ends with the closed-page text.
//
// Every step is bounded by the step limit: a command the page does not answer in time (a
// navigation still pending holds the page's answers) stops the page's loading, so the tab is
// usable at once, and ends with a text of the system's own rather than the protocol's.
//
// The run's scripts run in an isolated world of their own in the tab's top document, never in
// the page's: what the page defines or replaces (its globals, the DOM's prototypes) cannot change
// what they see or return. The world is made on first use and again once its document has gone.
//
// Right before its mouse or key events, an action that clicks or types checks again where they
// would land: the tab's top document, and the frame under the point (or the frame holding the
// focus), each under the site policy. A page that moved elsewhere, or a frame of another site
// laid over the element, fails the action with the policy's refusal and records its block.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "browser/cdp.hpp"
#include "browser/defs.hpp"
#include "browser/downloads.hpp"
#include "browser/flow.hpp"
#include "browser/frame_hosts.hpp"
#include "browser/obj.hpp"
#include "browser/page.hpp"
#include "browser/policy_block.hpp"
#include "browser/saved_files.hpp"
#include "browser/scheduler.hpp"
#include "browser/site_policy.hpp"
#include "browser/uploads.hpp"

namespace qvn {

class LocalBrowser;
class Tab;

// What a run gets for the request: its task id and the handlers made for its working folder.
struct BrowserRunOptions {
  std::optional<std::string> task_id;
  ArtifactSaver save;                   // writes a screenshot into the folder
  std::optional<PlacementHandler> place;  // places finished downloads; none: downloads are refused
  std::optional<UploadResolver> upload;  // resolves an upload's files; none where uploads cannot run
};

// The files of an `uploadFile` action, resolved before it runs, and the page host they were
// approved for.
struct ResolvedUpload {
  std::vector<std::string> paths;
  std::optional<std::string> host;
};

namespace ctx {

inline constexpr std::string_view kStoppedByUser = "사용자가 브라우저 작업을 중지했습니다";
inline constexpr std::string_view kUserControl =
    "사용자가 브라우저를 직접 조작하는 중이라 실행하지 않았습니다. 사용자가 제어권을 돌려주면 현재 페이지를 다시 "
    "관찰(snapshot·extractText)한 뒤 이어가세요.";
inline constexpr std::string_view kEmptyPage = "빈 페이지(about:blank)에서 실행됨 — 먼저 goto 로 페이지를 여세요";
inline constexpr std::string_view kNoUpload = "이 실행 위치에서는 파일 업로드를 할 수 없습니다";

// Whether the action type needs a page: the empty-page guard refuses it on "about:blank".
bool needs_page(std::string_view type);

}  // namespace ctx

class Ctx final : public FlowHooks {
 public:
  struct Parts {
    SitePolicy policy;
    std::vector<std::string> approved_hosts;
    std::vector<UploadApproval> approved_uploads;
    std::shared_ptr<LocalBrowser> browser;
    std::shared_ptr<CdpClient> client;
    std::shared_ptr<Tab> tab;
    std::string task_key;
    StopCheck stop;
    BrowserRunOptions options;
  };

  explicit Ctx(Parts parts);

  // The flow runner's hooks.
  boost::asio::awaitable<Obj> run(const nlohmann::json& action, std::uint64_t i,
                                  std::optional<std::string> step) override;
  boost::asio::awaitable<Expected<bool>> cond(const nlohmann::json& condition) override;

  // One plain action: its record (with `dialogs` when some appeared), never a failure.
  boost::asio::awaitable<Obj> run_simple(nlohmann::json action, std::uint64_t i, std::optional<std::string> step);
  // One flow condition in the page.
  boost::asio::awaitable<Expected<bool>> eval_cond(nlohmann::json condition);

  // ---- run state ----
  std::string stop_error() const;
  void block(PolicyBlock block);
  std::optional<PolicyBlock> take_block();
  std::string session();
  std::string target();
  bool was_cut() const { return cut_.load(); }
  // Whether a navigation of the run ended in a download.
  bool started_download() const { return download_started_.load(); }

  // The step's value, or nothing when the stop won the race (then `cut` is set).
  template <class T>
  boost::asio::awaitable<std::optional<T>> stoppable(boost::asio::awaitable<T> step) {
    auto outcome = co_await page::race_stop(parts_.stop, std::move(step));
    if (!outcome) cut_.store(true);
    co_return outcome;
  }

  // ---- page primitives ----
  // One command in the task's page, bounded by the step limit.
  boost::asio::awaitable<CdpOutcome> send(std::string method, nlohmann::json params);
  boost::asio::awaitable<Expected<std::optional<nlohmann::json>>> eval(std::string expression);
  boost::asio::awaitable<Expected<std::optional<nlohmann::json>>> eval(std::string expression, std::uint64_t limit_ms);
  boost::asio::awaitable<std::optional<nlohmann::json>> url();
  // True when the navigation turned into a download. Not raced: the caller races it whole.
  boost::asio::awaitable<Expected<bool>> navigate(std::string url);
  boost::asio::awaitable<Expected<std::monostate>> wait_ready(std::uint64_t timeout_ms);
  // The first value of the expression that is neither absent nor null.
  boost::asio::awaitable<Expected<nlohmann::json>> poll_eval(std::string expression, std::string timeout_message);
  // Polls until the expression's value is truthy (`waitFor`).
  boost::asio::awaitable<Expected<std::monostate>> poll_truthy(std::string expression, std::string timeout_message);
  // The `backendDOMNodeId` of the element the action names by role, name and position.
  boost::asio::awaitable<Expected<nlohmann::json>> find_by_role(nlohmann::json action);
  boost::asio::awaitable<Expected<std::monostate>> click_at(std::optional<nlohmann::json> x,
                                                           std::optional<nlohmann::json> y);
  boost::asio::awaitable<Expected<std::monostate>> type_text(std::string text);
  // A command in the run's isolated world, bounded as `send`: `params[context_key]` names the
  // world; a world whose document has gone is made anew and the command sent once more.
  boost::asio::awaitable<CdpOutcome> send_in_world(std::string method, nlohmann::json params,
                                                   std::string context_key);
  // Whether the action's mouse events at the point may go out now: the top document and the
  // frame the point falls in (and, over a frame, everything inside it) are on hosts the policy
  // lets the action reach. A refusal records its block.
  boost::asio::awaitable<Expected<std::monostate>> guard_point(const nlohmann::json& action,
                                                               const std::optional<nlohmann::json>& x,
                                                               const std::optional<nlohmann::json>& y);
  // The same for key events: the top document and the frame that holds the focus.
  boost::asio::awaitable<Expected<std::monostate>> guard_focus(const nlohmann::json& action);
  // The pause of a `wait` action, raced against the stop.
  boost::asio::awaitable<Expected<std::monostate>> pause(std::chrono::microseconds length);

  std::uint64_t timeout_ms() const;
  std::uint64_t extract_ready_ms() const;
  CdpClient& client() const { return *parts_.client; }
  // The task's tab now (after a popup was followed, the popup's; after it closed, its opener's).
  // The last one seen when the task has no page left.
  std::shared_ptr<Tab> tab();
  // As `tab`, but null when the task has no page left.
  std::shared_ptr<Tab> live_tab();
  // Whether an input event's `error` says its page closed while the task's opener, kept behind
  // it, took its place: a popup whose button or key closes it (a sign-in's consent) ends before
  // it answers the event that reached it.
  bool closed_back_to_opener(const std::string& error);
  const BrowserRunOptions& options() const { return parts_.options; }

 private:
  boost::asio::awaitable<Expected<std::vector<page::InteractiveNode>>> ax_nodes();
  // The limit of one command of the run: the step limit, within the protocol's.
  std::uint64_t command_ms() const;
  // A probe of a poll that runs out at `deadline` (never given less than a short floor, so the
  // page's answer can arrive); when the page closes under it and the task is back on the opener,
  // the probe runs there.
  boost::asio::awaitable<Expected<std::optional<nlohmann::json>>> probe(std::string expression,
                                                                       std::chrono::steady_clock::time_point deadline);
  // A command's failure in the tab, in the system's words: a closed page drops the tab; a page
  // that did not answer has its loading stopped and gives `busy`.
  std::string page_error(const Tab& tab, std::string error, std::string_view busy = page::kPageBusy);
  boost::asio::awaitable<Expected<std::monostate>> follow_popup(const nlohmann::json& info);
  // The action itself, after the checks of `run_simple`.
  boost::asio::awaitable<Expected<Obj>> checked(const nlohmann::json& action, std::uint64_t i,
                                                const std::optional<std::string>& step);

  // Puts `next` in the place of the current tab, here and in the local browser's table.
  void replace_tab(const std::shared_ptr<Tab>& next);

  // The context id of the run's isolated world in the tab's top document; `renew` makes a new one.
  boost::asio::awaitable<Expected<std::int64_t>> world(bool renew, std::uint64_t limit_ms);
  boost::asio::awaitable<CdpOutcome> send_in_world_within(std::string method, nlohmann::json params,
                                                          std::string context_key, std::uint64_t limit_ms);
  // A command in the tab's session within `limit_ms`, its failure in the system's words.
  boost::asio::awaitable<CdpOutcome> send_limited(std::string method, nlohmann::json params, std::uint64_t limit_ms);
  // Nothing when the policy lets the action reach a document of `host`; else the refusal, its
  // block recorded.
  Expected<std::monostate> allowed_at(const nlohmann::json& action, const std::optional<std::string>& host);
  boost::asio::awaitable<Expected<std::monostate>> guard_top(const nlohmann::json& action);
  // Every frame below `owner` (and itself) allowed: `owner` holds a document the events reach.
  Expected<std::monostate> allowed_below(const nlohmann::json& action, const FrameHosts& frames,
                                         const std::string& owner);
  boost::asio::awaitable<Expected<FrameHosts>> frame_hosts();

  Parts parts_;  // `tab` guarded by `tab_mu_`
  mutable std::mutex tab_mu_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> download_started_{false};
  mutable std::mutex block_mu_;
  std::optional<PolicyBlock> block_;
  std::mutex world_mu_;
  std::optional<std::pair<std::string, std::int64_t>> world_;  // (session id, context id)
};

}  // namespace qvn
