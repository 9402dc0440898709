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
// Right before its mouse or key events, an action that clicks or presses a key checks again
// where they would land: the tab's top document, the frame under the point (or the frame holding
// the focus), and every frame of a site the action may not reach whose box meets the element, each
// under the site policy. A page that moved elsewhere, or a frame of another site laid over the
// element, fails the action with the policy's refusal and records its block. What the page does
// between that check and the browser routing the events cannot be checked beforehand, so the
// events go out with the documents of every frame the action may not reach armed to swallow them
// (their input watch runs first in each of them), and an event one of them heard fails the action
// all the same. Text is never typed: it is put into the checked field itself.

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

// An element's box in the viewport.
struct Box {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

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
  // The mouse events of the action's click at the point, `box` the clicked element's area:
  // checked by `guard_point` first, sent with the frames it may not reach armed, and failed with
  // the refusal (its block recorded) when one of them heard an event all the same; then the pause,
  // a popup the click opened followed, and the readiness wait.
  boost::asio::awaitable<Expected<std::monostate>> click_at(const nlohmann::json& action,
                                                           std::optional<nlohmann::json> x,
                                                           std::optional<nlohmann::json> y, std::optional<Box> box);
  // The key events of the action (`down`, then `up`): checked by `guard_focus` first, sent with
  // the frames it may not reach armed, failed as a click is when one of them heard a key.
  boost::asio::awaitable<Expected<std::monostate>> press_key(const nlohmann::json& action, nlohmann::json down,
                                                            nlohmann::json up);
  // Puts the text into the checked field itself (`object`, the element in the run's world of its
  // own document) as typing leaves it, and gives the value read back. No key event goes out: a
  // focus moved meanwhile cannot take the text elsewhere. The focus is checked before and after;
  // a focus the page handed to a frame it may not reach fails the action with the refusal.
  boost::asio::awaitable<Expected<std::optional<nlohmann::json>>> fill_field(const nlohmann::json& action,
                                                                            nlohmann::json object,
                                                                            std::string text);
  // A command in the run's isolated world, bounded as `send`: `params[context_key]` names the
  // world; a world whose document has gone is made anew and the command sent once more.
  boost::asio::awaitable<CdpOutcome> send_in_world(std::string method, nlohmann::json params,
                                                   std::string context_key);
  // Whether the action's mouse events at the point may go out now: the top document and the
  // frame the point falls in (and, over a frame, everything inside it) are on hosts the policy
  // lets the action reach, and no frame of a host it may not reach meets the element's area (its
  // box and the point). A frame whose host is not known yet because it is still loading is waited
  // for, within the step limit. A refusal records its block. Gives the tab's frames as checked.
  boost::asio::awaitable<Expected<FrameHosts>> guard_point(const nlohmann::json& action,
                                                           const std::optional<nlohmann::json>& x,
                                                           const std::optional<nlohmann::json>& y,
                                                           const std::optional<Box>& box);
  // The same for key events: the top document and the frame that holds the focus.
  boost::asio::awaitable<Expected<FrameHosts>> guard_focus(const nlohmann::json& action);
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
  // What follows a click's events: the pause, a popup the click opened followed, the readiness wait.
  boost::asio::awaitable<Expected<std::monostate>> settle_click();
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
  // Whether the policy lets the action reach a document of `host`.
  bool reaches(const nlohmann::json& action, const std::optional<std::string>& host) const;
  // Nothing when the policy lets the action reach a document of `host`; else the refusal, its
  // block recorded.
  Expected<std::monostate> allowed_at(const nlohmann::json& action, const std::optional<std::string>& host);
  boost::asio::awaitable<Expected<std::monostate>> guard_top(const nlohmann::json& action);
  // The tab's frames, those of other sites' processes included.
  boost::asio::awaitable<Expected<FrameHosts>> frame_hosts();
  // What a check of where events land found: nothing in the way, the frame whose host stands in
  // the way, or a frame in the way whose host is not known yet.
  struct Verdict {
    std::optional<std::string> refused_frame;
    bool loading = false;
  };
  // The verdict on a frame the action may not reach that stands in the way.
  static Verdict closed_frame(const FrameHosts& frames, const std::string& id);
  // Every frame below `owner` (and itself) reachable: `owner` holds a document the events reach.
  Verdict check_below(const nlohmann::json& action, const FrameHosts& frames, const std::string& owner) const;
  // Runs the check on the tab's frames until nothing in its way is still loading (within the
  // step limit); a frame in the way refuses the action with its host's refusal.
  template <class Check>
  boost::asio::awaitable<Expected<FrameHosts>> settled(const nlohmann::json& action, Check check);
  boost::asio::awaitable<Expected<Verdict>> check_point(const nlohmann::json& action, const FrameHosts& frames,
                                                        const nlohmann::json& x, const nlohmann::json& y,
                                                        const std::optional<Box>& box);
  boost::asio::awaitable<Expected<Verdict>> check_focus(const nlohmann::json& action, const FrameHosts& frames);
  // The frames the action may not reach, each with the session that reaches its document.
  std::vector<std::pair<std::string, std::string>> closed_frames(const nlohmann::json& action,
                                                                 const FrameHosts& frames) const;
  // An expression in the run's world of one frame's document, through `session` (empty: the tab's).
  boost::asio::awaitable<Expected<std::optional<nlohmann::json>>> eval_in_frame(const std::string& frame,
                                                                              const std::string& session,
                                                                              std::string expression,
                                                                              std::uint64_t limit_ms);
  // The frames an action's events went out with armed: each frame, the session reaching it, its host.
  struct ArmedFrame {
    std::string frame;
    std::string session;
    std::optional<std::string> host;
  };
  struct Armed {
    std::int64_t at = 0;  // the wall clock when they were armed
    std::vector<ArmedFrame> frames;
  };
  // Arms the input watch of every frame the action may not reach: their documents swallow the
  // action's events.
  boost::asio::awaitable<Armed> arm(const nlohmann::json& action, const FrameHosts& frames);
  // Disarms them again, and refuses the action (its block recorded) when a document of a frame it
  // may not reach heard an event since they were armed (an armed frame, or one of another site
  // attached meanwhile): the event landed there, even if it went no further. An event the page
  // itself swallowed leaves no such trace. Nothing here waits on the tab's own page, which a
  // navigation the events started may hold.
  boost::asio::awaitable<Expected<std::monostate>> landed(const nlohmann::json& action, const Armed& armed);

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
