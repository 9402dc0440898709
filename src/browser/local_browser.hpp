#pragma once
// The local browser of one profile: one Chrome-family browser on a dedicated profile folder,
// driven over the DevTools pipes of the browser it launched, shared by every folder of the process
// that browses on that profile. It launches the browser (ending one an earlier host left on the
// profile) once for all waiters, gives each agent task a tab of its own (at most MAX_BROWSER_TABS, the least recently
// used idle one evicted), lets popups follow their task, answers and records JavaScript dialogs,
// routes download events to its tracker, and at disposal closes the browser it started. A new
// connection ends the browser of the earlier one, and with it every page that one still had.
//
// A local browser runs its own tasks (the event loop, download placements, task clean-ups, the
// connection's reader and writer) on a thread and executor of its own, so it never depends on the
// executor of the host that first asked for it.
//
// Lock order: the registry, then the state, then a tab. None is held across a wait; connection
// attempts are serialised by the asynchronous connect lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_semaphore.hpp"
#include "base/expected.hpp"
#include "base/notify.hpp"
#include "browser/browser_host.hpp"
#include "browser/cdp.hpp"
#include "browser/ctx.hpp"
#include "browser/downloads.hpp"
#include "browser/obj.hpp"
#include "browser/scheduler.hpp"
#include "browser/tabs.hpp"
#include "browser/uploads.hpp"
#include "core/browser_env.hpp"
#include "core/core_browser.hpp"
#include "core/exec/proc.hpp"

namespace qvn {

namespace local_browser {

inline constexpr std::string_view kDisposed = "브라우저를 정리했습니다 — 호스트가 끝나는 중입니다";
inline constexpr std::string_view kDownloadSetupFailed = "다운로드 설정에 실패해 실행하지 않았습니다: ";

// The limits of connecting and disposing; tests scale them.
struct Limits {
  std::uint64_t dispose_lock_ms = 1000;  // waiting for a connection attempt at disposal
  std::uint64_t close_ms = 1000;        // "Browser.close" at disposal
  std::uint64_t exit_wait_ms = 5000;    // the launched browser's exit after "Browser.close"
};

// A target the browser attached to a session by itself: a page opened by a page (no parent
// session) or a frame of another site (attached through the session of the page or frame
// holding it).
struct AutoSession {
  std::string session;
  std::string target;
  std::string parent;  // the session it was attached through; empty for a page
};

// The shared state, behind the local browser's state mutex.
struct State {
  std::optional<Child> child;  // the browser this local browser launched
  TabTable tabs;
  PopupList popups;  // at most MAX_POPUP_ENTRIES
  std::optional<std::string> last_error;  // the outcome of the latest connection attempt
  std::shared_ptr<CdpClient> client;
  std::uint32_t creating = 0;  // tabs being created; tabs + creating never exceeds MAX_BROWSER_TABS
  std::uint64_t clock = 0;     // stamps tab use
  std::uint64_t epoch = 0;     // finished connection attempts
  bool user_control = false;
  // Each task's copies of the files it uploaded; the page may send them in a later run.
  std::vector<std::pair<std::string, std::shared_ptr<UploadStage>>> upload_stages;
  // Sessions the browser attached by itself, before the target's scripts ran: pages opened by
  // pages (popups) and frames of other sites running in processes of their own.
  std::vector<AutoSession> attached;
};

}  // namespace local_browser

class LocalBrowser : public BrowserSlot, public std::enable_shared_from_this<LocalBrowser> {
 public:
  using State = local_browser::State;
  using Limits = local_browser::Limits;

  struct Locked {
    std::unique_lock<std::mutex> guard;
    State& state;
    State* operator->() const { return &state; }
  };

  // The one local browser of the profile (compared as text): an existing one, whose settings,
  // host and limits stay as they are, or a new one appended to the process-wide registry.
  static std::shared_ptr<LocalBrowser> for_profile_with_host(const std::string& profile, BrowserEnv env,
                                                              std::shared_ptr<BrowserHost> host, Limits limits = {});
  // The local browsers in the registry, in creation order.
  static std::vector<std::shared_ptr<LocalBrowser>> instances();

  ~LocalBrowser() override;

  const std::string& profile() const { return profile_; }
  const BrowserEnv& env() const { return env_; }
  const std::shared_ptr<BrowserScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<DownloadTracker>& tracker() const { return tracker_; }
  // The executor the local browser's own tasks run on.
  boost::asio::any_io_executor executor() const;

  bool is_disposed() const { return disposed_.load(); }

  // One request of the core: the run's handlers for the folder, the run, and the tool's answer.
  boost::asio::awaitable<BrowserAnswer> run_request(const BridgeCore& core, Folder working,
                                                    std::optional<std::string> task_id, BrowserSpec fields) override;
  // One request from its turn to its run object: the turn of its task, the user's control, the
  // checked action list, the task's tab, the actions, and the downloads that finished meanwhile.
  // The turn is held until the object is made. (road.cpp)
  boost::asio::awaitable<Obj> run(BrowserSpec fields, BrowserRunOptions options);
  // The upload copies of the task, made on first use and kept until the task ends.
  std::shared_ptr<UploadStage> upload_stage(const std::string& task_key);

  bool is_user_control() const override;
  void set_user_control(bool user) override;
  void request_stop() override { scheduler_->request_stop(); }
  void start_close_task(std::optional<std::string> task_id) override;

  Locked lock() { return Locked{std::unique_lock(mu_), state_}; }

  // The shared open client: the current one, or a new connection (one attempt for all callers;
  // callers that waited for a failed attempt get its error).
  boost::asio::awaitable<Expected<std::shared_ptr<CdpClient>>> connect();

  // The first part of every run: the connection, the task's tab and the task's download
  // behaviour (with a handler downloads are staged and placed through it; without one they are
  // denied).
  struct RunStart {
    std::shared_ptr<CdpClient> client;
    std::shared_ptr<Tab> tab;
  };
  boost::asio::awaitable<Expected<RunStart>> run_now(std::string task_key, std::optional<PlacementHandler> handler);

  // The task's tab, created (and attached) when it has none, within MAX_BROWSER_TABS.
  boost::asio::awaitable<Expected<std::shared_ptr<Tab>>> tab_for(std::shared_ptr<CdpClient> client,
                                                                 std::string task_key);
  // Attaches a flat session to the target, enables its Page and DOM domains, has the page act as
  // focused, puts the input watch into every document of its process and has the browser attach
  // the page's frames of other sites (paused until they are set up the same way); the session id.
  // The Runtime domain stays off: its events (console messages, exceptions) carry whatever the
  // page logs, and the runs need none of them.
  static boost::asio::awaitable<Expected<std::string>> attach(std::shared_ptr<CdpClient> client,
                                                              std::string target_id);

  // Ends the task's browser state: downloads forgotten, popups and upload copies dropped, its tab
  // (and any opener it kept) closed.
  boost::asio::awaitable<void> close_task(std::string task_key);

  // The task's tab in the table now; null when it has none.
  std::shared_ptr<Tab> task_tab(const std::string& task_key);
  // The session the browser attached to a popup target by itself; nothing when it has none.
  std::optional<std::string> popup_session(const std::string& target_id);
  // The frames of other sites below a page's session, each with the session attached to it.
  std::vector<std::pair<std::string, std::string>> frame_sessions(const std::string& page_session);
  // A page of the browser has closed (its target was destroyed or its session detached): every
  // tab on it is marked gone; a task whose own tab it was returns to the nearest open opener of
  // that tab, or leaves the table, so that its next run gets a fresh tab.
  void drop_target(const std::string& target_id, const std::string& session_id);

  // The host's disposal at shutdown: later connections fail; the browser this local browser
  // launched is closed (killed when it has not ended within the limit).
  boost::asio::awaitable<void> dispose() override;

  // One protocol event of the current connection (the event loop calls it in arrival order).
  void on_event(const std::weak_ptr<CdpClient>& client, const CdpEvent& event);

 private:
  struct Runtime;
  using Attempt = Expected<std::shared_ptr<CdpClient>>;

  LocalBrowser(std::string profile, BrowserEnv env, std::shared_ptr<BrowserHost> host, Limits limits);

  // `run` once its turn has come.
  boost::asio::awaitable<Obj> run_in_turn(const BrowserSpec& fields, BrowserRunOptions options, std::string task_key);
  boost::asio::awaitable<Attempt> open_connection();
  // Opens a client on the pipes, starts its event loop, turns on target discovery and makes it
  // the state's.
  boost::asio::awaitable<Attempt> connect_to(CdpPipe pipe);
  boost::asio::awaitable<Attempt> attempt_until_disposed();
  boost::asio::awaitable<void> wait_disposed();
  void on_target_created(const nlohmann::json& params);
  // What ending a task takes out of the state at once; the rest happens after.
  struct TaskRemains {
    std::shared_ptr<Tab> tab;
    std::shared_ptr<CdpClient> client;
    std::vector<std::shared_ptr<UploadStage>> copies;
  };
  TaskRemains take_task(const std::string& task_key);
  static boost::asio::awaitable<void> close_remains(TaskRemains remains);
  void on_dialog(const std::weak_ptr<CdpClient>& client, const CdpEvent& event);
  // A target the browser attached by itself (paused before its scripts run): a popup or a frame
  // of another site is set up like a task's page, every target is let run.
  void on_attached(const std::weak_ptr<CdpClient>& client, const CdpEvent& event);
  // Where a dialog of the session's page is recorded: the tab page on the session, else the tab of
  // the task whose popup the session was attached to; null for neither. Called with the state locked.
  std::shared_ptr<Tab> dialog_tab(const std::string& session);

  const std::string profile_;
  const BrowserEnv env_;
  const std::shared_ptr<BrowserHost> host_;
  const Limits limits_;
  const std::shared_ptr<BrowserScheduler> scheduler_;
  const std::shared_ptr<DownloadTracker> tracker_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<bool> disposed_{false};
  Notify disposed_changed_;
  AsyncMutex connect_lock_;
  mutable std::mutex mu_;
  State state_;
};

namespace local_browser {

// The private folder (0700) the tasks' upload copies are made in, beside the profile.
std::string upload_folder(const std::string& profile);

// The event loop of one connection: hands each event to the local browser while it exists.
boost::asio::awaitable<void> event_loop(std::weak_ptr<LocalBrowser> browser, std::weak_ptr<CdpClient> client,
                                        Channel<CdpEvent> events);

}  // namespace local_browser
}  // namespace qvn
