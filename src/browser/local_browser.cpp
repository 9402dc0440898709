#include "browser/local_browser.hpp"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "base/timeout.hpp"
#include "browser/defs.hpp"
#include "browser/js_value.hpp"
#include "core/js/node_error.hpp"

namespace qvn {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The process-wide registry: (profile path text, local browser), in creation order.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<LocalBrowser>>> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string str_member(const json& object, const char* key) { return js_value::str_of(member(object, key)); }

// Every page a task holds: its tab, then the openers that tab kept.
std::vector<defs::TabOwner> owners(const TabTable& tabs) {
  std::vector<defs::TabOwner> out;
  out.reserve(tabs.size());
  for (const auto& [key, tab] : tabs) {
    for (const auto& page : tab->chain()) out.push_back({key, page->target_id(), page->session_id()});
  }
  return out;
}

// Closes the pages of a tab that left the table: the tab's and its openers'.
asio::awaitable<void> close_pages(std::shared_ptr<CdpClient> client, std::shared_ptr<Tab> tab) {
  for (const auto& page : tab->chain()) {
    if (page->gone()) continue;
    auto closing = client->send("Target.closeTarget", json{{"targetId", page->target_id()}});
    co_await std::move(closing);  // its outcome does not matter
  }
}

using Commands = std::vector<std::pair<std::string, json>>;

// The input watch, in the run's world of every document of a session's process from its start.
json watch_script() {
  return json{{"source", defs::INPUT_WATCH_JS}, {"worldName", defs::kWorldName}, {"runImmediately", true}};
}

// Frames of other sites (and the pages they open) are attached by the browser itself, paused
// before their first script until they are set up.
json auto_attach() { return json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

// What a task's page gets in its session, in order: its events (dialogs, downloads), the DOM, the
// focus of a page in front (so focus moves happen when a script asks, not later when a key
// arrives, and where keys would land can be checked before they are sent), the input watch, and
// its frames of other sites attached.
Commands page_setup() {
  return {{"Page.enable", json::object()},
          {"DOM.enable", json::object()},
          {"Emulation.setFocusEmulationEnabled", json{{"enabled", true}}},
          {"Page.addScriptToEvaluateOnNewDocument", watch_script()},
          {"Target.setAutoAttach", auto_attach()}};
}

// What a frame of another site gets: the input watch and its own frames of other sites attached.
Commands frame_setup() {
  return {{"Page.enable", json::object()},
          {"Page.addScriptToEvaluateOnNewDocument", watch_script()},
          {"Target.setAutoAttach", auto_attach()}};
}

// Holds one unit of the creating count while a tab is being made, whatever ends the making.
class Creating {
 public:
  explicit Creating(LocalBrowser& browser) : browser_(&browser) {}
  Creating(const Creating&) = delete;
  Creating& operator=(const Creating&) = delete;
  ~Creating() {
    if (!browser_) return;
    auto locked = browser_->lock();
    release(locked.state);
  }
  // Gives the unit back under a lock the caller already holds.
  void release(local_browser::State& state) {
    if (!browser_) return;
    if (state.creating > 0) --state.creating;
    browser_ = nullptr;
  }

 private:
  LocalBrowser* browser_;
};

}  // namespace

// The local browser's own thread and executor. Dropped on that thread (its last task held the
// last reference), the thread is left to end by itself once the context has stopped.
struct LocalBrowser::Runtime {
  Runtime() : ctx(std::make_shared<asio::io_context>(1)), guard(ctx->get_executor()) {
    thread = fault::spawn_thread([ctx = ctx] {
      ::pthread_setname_np(::pthread_self(), "qvn-browser");
      ctx->run();
    });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    guard.reset();
    ctx->stop();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  std::shared_ptr<asio::io_context> ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

LocalBrowser::LocalBrowser(std::string profile, BrowserEnv env, std::shared_ptr<BrowserHost> host, Limits limits)
    : profile_(std::move(profile)),
      env_(std::move(env)),
      host_(std::move(host)),
      limits_(limits),
      scheduler_(BrowserScheduler::create()),
      tracker_(DownloadTracker::create(downloads::staging_folder(profile_))),
      runtime_(std::make_unique<Runtime>()) {}

LocalBrowser::~LocalBrowser() {
  // The connection and the child go first, while the executor they post to still runs.
  state_ = State{};
  runtime_.reset();
}

std::shared_ptr<LocalBrowser> LocalBrowser::for_profile_with_host(const std::string& profile, BrowserEnv env,
                                                                  std::shared_ptr<BrowserHost> host, Limits limits) {
  auto& reg = registry();
  std::lock_guard guard(reg.mu);
  for (const auto& [path, browser] : reg.entries) {
    if (path == profile) return browser;
  }
  std::shared_ptr<LocalBrowser> made(new LocalBrowser(profile, std::move(env), std::move(host), limits));
  reg.entries.emplace_back(profile, made);
  return made;
}

std::vector<std::shared_ptr<LocalBrowser>> LocalBrowser::instances() {
  auto& reg = registry();
  std::lock_guard guard(reg.mu);
  std::vector<std::shared_ptr<LocalBrowser>> out;
  for (const auto& entry : reg.entries) out.push_back(entry.second);
  return out;
}

asio::any_io_executor LocalBrowser::executor() const { return runtime_->ctx->get_executor(); }

bool LocalBrowser::is_user_control() const {
  std::lock_guard guard(mu_);
  return state_.user_control;
}

void LocalBrowser::set_user_control(bool user) {
  {
    std::lock_guard guard(mu_);
    state_.user_control = user;
  }
  if (user) scheduler_->request_stop();
}

// ---- connecting ---------------------------------------------------------------------------------

asio::awaitable<LocalBrowser::Attempt> LocalBrowser::connect() {
  std::uint64_t seen = 0;
  {
    std::lock_guard guard(mu_);
    if (is_disposed()) co_return unexpected(std::string(local_browser::kDisposed));
    if (state_.client && state_.client->is_open()) co_return state_.client;
    seen = state_.epoch;
  }
  auto held = co_await connect_lock_.lock();
  {
    std::lock_guard guard(mu_);
    if (is_disposed()) co_return unexpected(std::string(local_browser::kDisposed));
    if (state_.client && state_.client->is_open()) co_return state_.client;
    // An attempt failed while this caller waited: its failure is this caller's too.
    if (state_.epoch != seen && state_.last_error) co_return unexpected(*state_.last_error);
  }
  auto attempt = attempt_until_disposed();
  Attempt outcome = co_await std::move(attempt);
  {
    std::lock_guard guard(mu_);
    ++state_.epoch;
    state_.last_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error());
  }
  co_return outcome;
}

asio::awaitable<void> LocalBrowser::wait_disposed() {
  auto seen = disposed_changed_.epoch();
  while (!is_disposed()) seen = co_await disposed_changed_.wait(seen);
}

asio::awaitable<LocalBrowser::Attempt> LocalBrowser::attempt_until_disposed() {
  using namespace asio::experimental::awaitable_operators;
  // The attempt runs on the local browser's own executor, so the connection it makes lives there.
  auto run = [](std::shared_ptr<LocalBrowser> self) -> asio::awaitable<std::optional<Attempt>> {
    co_return co_await self->open_connection();
  };
  auto attempt = fault::run_on(executor(), run(shared_from_this()));
  auto disposal = wait_disposed();
  auto first = co_await (std::move(attempt) || std::move(disposal));
  if (first.index() == 0 && std::get<0>(first)) co_return std::move(*std::get<0>(first));
  co_return unexpected(std::string(local_browser::kDisposed));
}

asio::awaitable<LocalBrowser::Attempt> LocalBrowser::connect_to(CdpPipe pipe) {
  auto connected = CdpClient::open(std::move(pipe), executor());
  if (!connected) co_return unexpected(std::move(connected.error()));
  auto client = connected->client;
  auto loop = local_browser::event_loop(weak_from_this(), client, connected->events);
  fault::spawn(executor(), std::move(loop));
  auto discover = client->send("Target.setDiscoverTargets", json{{"discover", true}});
  co_await std::move(discover);  // its outcome does not matter
  // Every new page (a popup a task's page opens, window.open) is attached before its scripts run,
  // so a dialog it opens while it loads is answered like any other; the event loop lets it run.
  auto attaching = client->send("Target.setAutoAttach", auto_attach());
  co_await std::move(attaching);
  std::shared_ptr<CdpClient> previous;
  {
    std::lock_guard guard(mu_);
    previous = std::exchange(state_.client, client);
  }
  co_return client;
}

asio::awaitable<LocalBrowser::Attempt> LocalBrowser::open_connection() {
  std::optional<Child> ours;
  std::shared_ptr<CdpClient> earlier;
  {
    std::lock_guard guard(mu_);
    state_.tabs.clear();
    state_.popups.clear();
    state_.attached.clear();
    // The earlier connection's browser ends with every page it still has; no other process can
    // reach those pages, and none of them may outlive the connection that opened it.
    ours = std::exchange(state_.child, std::nullopt);
    earlier = std::exchange(state_.client, nullptr);
  }
  tracker_->abandon();
  if (earlier) earlier->close();
  ours.reset();

  tracker_->clear();
  if (auto error = tracker_->set_launch_defaults(profile_)) co_return unexpected(std::move(*error));
  auto launching = host_->launch(profile_, env_);
  auto launched = co_await std::move(launching);
  if (!launched) co_return unexpected(std::move(launched.error()));
  if (is_disposed()) co_return unexpected(std::string(local_browser::kDisposed));
  {
    std::lock_guard guard(mu_);
    ours = std::exchange(state_.child, std::move(launched->child));
  }
  ours.reset();
  auto connecting = connect_to(std::move(launched->pipe));
  co_return co_await std::move(connecting);
}

// ---- disposal -----------------------------------------------------------------------------------

asio::awaitable<void> LocalBrowser::dispose() {
  disposed_.store(true);
  disposed_changed_.notify_all();

  auto locking = connect_lock_.lock();
  auto held = co_await timeout::race(limits_.dispose_lock_ms, std::move(locking));

  std::shared_ptr<CdpClient> client;
  std::optional<Child> child;
  std::vector<std::pair<std::string, std::shared_ptr<UploadStage>>> copies;  // removed once unlocked
  {
    std::lock_guard guard(mu_);
    state_.tabs.clear();
    copies = std::exchange(state_.upload_stages, {});
    client = std::exchange(state_.client, nullptr);
    child = std::exchange(state_.child, std::nullopt);
  }
  {
    auto& reg = registry();
    std::lock_guard guard(reg.mu);
    std::erase_if(reg.entries, [this](const auto& entry) { return entry.second.get() == this; });
  }

  if (child) {
    const bool ended = child->reaped() || child->try_wait().has_value();
    if (!ended && client) {
      auto closing = client->send_with_timeout("Browser.close", json::object(), std::nullopt, limits_.close_ms);
      co_await std::move(closing);
    }
    if (client) client->close();
    co_await proc::wait_exit(*child, limits_.exit_wait_ms);
    if (!child->reaped()) {
      // Not closed in time (on a busy machine a browser takes long to end): killed, and its end
      // awaited too, so that disposal returns with the browser gone and its profile free.
      child->signal(SIGKILL);
      co_await proc::wait_exit(*child, limits_.exit_wait_ms);
    }
    child.reset();
  } else if (client) {
    client->close();
  }
}

// ---- tabs ---------------------------------------------------------------------------------------

asio::awaitable<Expected<std::string>> LocalBrowser::attach(std::shared_ptr<CdpClient> client, std::string target_id) {
  auto attaching = client->send("Target.attachToTarget", json{{"targetId", target_id}, {"flatten", true}});
  auto attached = co_await std::move(attaching);
  if (!attached) co_return unexpected(std::move(attached.error()));
  std::string session = str_member(*attached, "sessionId");
  for (auto& [method, params] : page_setup()) {
    auto setting = client->send(method, std::move(params), session);
    auto set = co_await std::move(setting);
    if (!set) co_return unexpected(std::move(set.error()));
  }
  co_return session;
}

asio::awaitable<Expected<std::shared_ptr<Tab>>> LocalBrowser::tab_for(std::shared_ptr<CdpClient> client,
                                                                      std::string task_key) {
  {
    std::lock_guard guard(mu_);
    const std::uint64_t now = ++state_.clock;
    for (const auto& [key, tab] : state_.tabs) {
      if (key != task_key) continue;
      tab->lock()->last_used = now;
      co_return tab;
    }
  }

  std::optional<Creating> creating;
  while (!creating) {
    // Armed before looking, so that a turn ending meanwhile is not missed.
    auto release = scheduler_->next_release();
    std::vector<std::string> running;
    {
      auto sched = scheduler_->lock();
      running = sched.state.running;
    }
    std::shared_ptr<Tab> victim;
    {
      std::lock_guard guard(mu_);
      auto& tabs = state_.tabs;
      if (tabs.size() + state_.creating < MAX_BROWSER_TABS) {
        ++state_.creating;
        creating.emplace(*this);
        break;
      }
      auto chosen = tabs.end();
      std::uint64_t oldest = 0;
      for (auto it = tabs.begin(); it != tabs.end(); ++it) {
        if (std::find(running.begin(), running.end(), it->first) != running.end()) continue;
        const std::uint64_t used = it->second->lock()->last_used;
        if (chosen == tabs.end() || used < oldest) {
          chosen = it;
          oldest = used;
        }
      }
      if (chosen != tabs.end()) {
        victim = chosen->second;
        tabs.erase(chosen);
      }
    }
    if (victim) {
      auto closing = close_pages(client, std::move(victim));
      co_await std::move(closing);
      continue;
    }
    co_await release.wait();
  }

  auto create = client->send("Target.createTarget", json{{"url", "about:blank"}, {"newWindow", true}, {"background", true}});
  auto created = co_await std::move(create);
  if (!created) {
    auto plain = client->send("Target.createTarget", json{{"url", "about:blank"}});
    created = co_await std::move(plain);
    if (!created) co_return unexpected(std::move(created.error()));
  }
  std::string target = str_member(*created, "targetId");
  auto attaching = attach(client, target);
  auto session = co_await std::move(attaching);
  if (!session) {
    // The page would otherwise stay open outside the tab table.
    client->send_detached("Target.closeTarget", json{{"targetId", target}});
    co_return unexpected(std::move(session.error()));
  }

  std::lock_guard guard(mu_);
  creating->release(state_);
  auto tab = std::make_shared<Tab>(std::move(target), std::move(*session), ++state_.clock);
  // A tab made on a connection that has since been replaced has no place in the new table.
  if (state_.client == client) state_.tabs.emplace_back(task_key, tab);
  co_return tab;
}

asio::awaitable<Expected<LocalBrowser::RunStart>> LocalBrowser::run_now(std::string task_key,
                                                                        std::optional<PlacementHandler> handler) {
  auto connecting = connect();
  auto client = co_await std::move(connecting);
  if (!client) co_return unexpected(std::move(client.error()));
  auto finding = tab_for(*client, task_key);
  auto tab = co_await std::move(finding);
  if (!tab) co_return unexpected(std::move(tab.error()));

  json params;
  if (handler) {
    const std::string& staging = tracker_->staging();
    if (const auto ec = downloads::mkdir_private(staging)) co_return unexpected(node_error::format(ec, "mkdir", staging));
    params = json{{"behavior", "allowAndName"}, {"downloadPath", staging}, {"eventsEnabled", true}};
  } else {
    params = json{{"behavior", "deny"}};
  }
  auto setting = (*client)->send("Browser.setDownloadBehavior", std::move(params));
  auto set = co_await std::move(setting);
  if (!set) co_return unexpected(std::string(local_browser::kDownloadSetupFailed) + set.error());
  tracker_->configure(task_key, std::move(handler));
  co_return RunStart{std::move(*client), std::move(*tab)};
}

std::shared_ptr<UploadStage> LocalBrowser::upload_stage(const std::string& task_key) {
  std::lock_guard guard(mu_);
  auto& stages = state_.upload_stages;
  const auto found = std::find_if(stages.begin(), stages.end(), [&](const auto& entry) { return entry.first == task_key; });
  if (found != stages.end()) return found->second;
  // Beside the profile, in the support folder that commands cannot see: never in a /tmp that a
  // command could write into while the browser has yet to read a copy.
  return stages.emplace_back(task_key, std::make_shared<UploadStage>(local_browser::upload_folder(profile_))).second;
}

LocalBrowser::TaskRemains LocalBrowser::take_task(const std::string& task_key) {
  tracker_->forget(task_key);
  TaskRemains remains;
  std::lock_guard guard(mu_);
  std::erase_if(state_.popups, [&](const auto& entry) { return entry.second == task_key; });
  std::erase_if(state_.upload_stages, [&](auto& entry) {
    if (entry.first != task_key) return false;
    remains.copies.push_back(std::move(entry.second));
    return true;
  });
  auto& tabs = state_.tabs;
  const auto found = std::find_if(tabs.begin(), tabs.end(), [&](const auto& entry) { return entry.first == task_key; });
  if (found != tabs.end()) {
    remains.tab = found->second;
    tabs.erase(found);
  }
  remains.client = state_.client;
  return remains;
}

asio::awaitable<void> LocalBrowser::close_remains(TaskRemains remains) {
  if (remains.tab && remains.client) co_await close_pages(remains.client, remains.tab);
  remains.copies.clear();  // the copies leave the disk here, off the caller's thread
}

asio::awaitable<void> LocalBrowser::close_task(std::string task_key) {
  co_await close_remains(take_task(task_key));
}

void LocalBrowser::start_close_task(std::optional<std::string> task_id) {
  // The task leaves the table before the caller answers, so a request of the task that follows
  // at once gets a fresh tab, never the one being closed; only the closing runs after.
  auto remains = take_task(local_browser::task_key(task_id));
  fault::spawn(executor(), close_remains(std::move(remains)));
}

std::optional<std::string> LocalBrowser::popup_session(const std::string& target_id) {
  std::lock_guard guard(mu_);
  for (const auto& entry : state_.attached) {
    if (entry.target == target_id && entry.parent.empty()) return entry.session;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> LocalBrowser::frame_sessions(const std::string& page_session) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> parents{page_session};
  std::lock_guard guard(mu_);
  for (std::size_t next = 0; next < parents.size() && parents.size() <= state_.attached.size() + 1; ++next) {
    for (const auto& entry : state_.attached) {
      if (entry.parent.empty() || entry.parent != parents[next]) continue;
      out.emplace_back(entry.target, entry.session);
      parents.push_back(entry.session);
    }
  }
  return out;
}

std::shared_ptr<Tab> LocalBrowser::task_tab(const std::string& task_key) {
  std::lock_guard guard(mu_);
  for (const auto& [key, tab] : state_.tabs) {
    if (key == task_key) return tab;
  }
  return nullptr;
}

void LocalBrowser::drop_target(const std::string& target_id, const std::string& session_id) {
  const auto on_page = [&](const Tab& page) {
    return (!target_id.empty() && page.target_id() == target_id) ||
           (!session_id.empty() && page.session_id() == session_id);
  };
  std::lock_guard guard(mu_);
  std::erase_if(state_.popups, [&](const auto& entry) { return entry.first == target_id; });
  std::erase_if(state_.attached, [&](const local_browser::AutoSession& entry) {
    return (!target_id.empty() && entry.target == target_id) || (!session_id.empty() && entry.session == session_id);
  });
  auto& tabs = state_.tabs;
  for (auto it = tabs.begin(); it != tabs.end();) {
    for (const auto& page : it->second->chain()) {
      if (on_page(*page)) page->mark_gone();
    }
    const std::shared_ptr<Tab> closed = it->second;
    if (!closed->gone()) {
      ++it;
      continue;
    }
    const std::shared_ptr<Tab> back = closed->live_opener();
    if (!back) {
      it = tabs.erase(it);
      continue;
    }
    // The popup has closed: the task goes on in the page that opened it, with the task's dialog
    // settings and the records of the running action (one tab lock at a time).
    Tab::Fields carried;
    {
      auto from = closed->lock();
      carried.dialogs = std::move(from->dialogs);
      carried.prompt_text = from->prompt_text;
      carried.dialog_answer = from->dialog_answer;
      carried.last_used = from->last_used;
    }
    {
      auto to = back->lock();
      for (auto& record : carried.dialogs) local_browser::record_dialog(*to, std::move(record));
      to->prompt_text = std::move(carried.prompt_text);
      to->dialog_answer = carried.dialog_answer;
      to->last_used = carried.last_used;
    }
    it->second = back;
    ++it;
  }
}

// ---- events -------------------------------------------------------------------------------------

void LocalBrowser::on_target_created(const json& params) {
  const json* info = member(params, "targetInfo");
  if (!info) return;
  std::string target = str_member(*info, "targetId");
  if (str_member(*info, "type") != "page" || target.empty()) return;
  const std::string opener = str_member(*info, "openerId");
  std::lock_guard guard(mu_);
  const auto task = defs::popup_task_of(owners(state_.tabs), state_.popups, opener);
  if (!task) return;
  auto& popups = state_.popups;
  std::erase_if(popups, [&](const auto& entry) { return entry.first == target; });
  popups.emplace_back(std::move(target), *task);
  if (popups.size() > MAX_POPUP_ENTRIES) popups.erase(popups.begin(), popups.end() - MAX_POPUP_ENTRIES);
}

std::shared_ptr<Tab> LocalBrowser::dialog_tab(const std::string& session) {
  for (const auto& entry : state_.tabs) {
    for (const auto& page : entry.second->chain()) {
      if (page->session_id() == session) return page;
    }
  }
  // A popup the task has yet to follow: its dialogs are the task's, reported with the action
  // that runs.
  for (const auto& attached : state_.attached) {
    if (attached.session != session || !attached.parent.empty()) continue;
    for (const auto& [popup, task] : state_.popups) {
      if (popup != attached.target) continue;
      for (const auto& [key, tab] : state_.tabs) {
        if (key == task) return tab;
      }
    }
  }
  return nullptr;
}

void LocalBrowser::on_dialog(const std::weak_ptr<CdpClient>& client, const CdpEvent& event) {
  const std::string type = str_member(event.params, "type");
  bool accept = type == "alert" || type == "beforeunload";
  std::optional<std::string> prompt;
  {
    std::lock_guard guard(mu_);
    const std::shared_ptr<Tab> tab = event.session_id ? dialog_tab(*event.session_id) : nullptr;
    if (tab) {
      auto fields = tab->lock();
      if (!accept) accept = fields->dialog_answer;
      local_browser::record_dialog(*fields, local_browser::dialog_record(type, str_member(event.params, "message"), accept));
      prompt = fields->prompt_text;
    }
  }
  json answer{{"accept", accept}};
  if (type == "prompt" && accept && prompt) answer["promptText"] = *prompt;
  if (auto live = client.lock()) live->send_detached("Page.handleJavaScriptDialog", answer, event.session_id);
}

void LocalBrowser::on_attached(const std::weak_ptr<CdpClient>& client, const CdpEvent& event) {
  const auto live = client.lock();
  if (!live) return;
  const json* info = member(event.params, "targetInfo");
  const std::string session = str_member(event.params, "sessionId");
  if (info == nullptr || session.empty()) return;
  const std::string type = str_member(*info, "type");
  const std::string parent = event.session_id.value_or(std::string());
  Commands setup;
  if (type == "page" && parent.empty() && !str_member(*info, "openerId").empty()) {
    // A page opened by a page: set up as a task's page, so that it can be followed as it is.
    on_target_created(event.params);
    setup = page_setup();
  } else if (type == "iframe" && !parent.empty()) {
    setup = frame_setup();
  }
  if (!setup.empty()) {
    std::lock_guard guard(mu_);
    state_.attached.push_back(local_browser::AutoSession{session, str_member(*info, "targetId"), parent});
  }
  // Sent in order in the new session: the browser handles them before the target runs on.
  for (const auto& [method, params] : setup) live->send_detached(method, params, session);
  live->send_detached("Runtime.runIfWaitingForDebugger", json::object(), session);
}

void LocalBrowser::on_event(const std::weak_ptr<CdpClient>& client, const CdpEvent& event) {
  const std::string& method = event.method;
  if (method == "Target.targetCreated") {
    on_target_created(event.params);
  } else if (method == "Page.downloadWillBegin" || method == "Browser.downloadWillBegin") {
    std::optional<std::string> task;
    {
      std::lock_guard guard(mu_);
      task = defs::download_task_of(owners(state_.tabs), state_.popups, event.session_id,
                                    str_member(event.params, "frameId"));
    }
    tracker_->begin(event.params, std::move(task));
  } else if (method == "Page.downloadProgress" || method == "Browser.downloadProgress") {
    if (auto job = tracker_->progress(event.params)) fault::spawn(executor(), std::move(*job));
  } else if (method == "Page.javascriptDialogOpening") {
    on_dialog(client, event);
  } else if (method == "Target.attachedToTarget") {
    on_attached(client, event);
  } else if (method == "Target.targetDestroyed") {
    drop_target(str_member(event.params, "targetId"), std::string());
  } else if (method == "Target.detachedFromTarget") {
    drop_target(str_member(event.params, "targetId"), str_member(event.params, "sessionId"));
  }
}

namespace local_browser {

std::string upload_folder(const std::string& profile) { return profile + "-uploads"; }

asio::awaitable<void> event_loop(std::weak_ptr<LocalBrowser> browser, std::weak_ptr<CdpClient> client,
                                 Channel<CdpEvent> events) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    const auto live = browser.lock();
    if (!live) co_return;
    live->on_event(client, *event);
  }
}

}  // namespace local_browser
}  // namespace qvn
