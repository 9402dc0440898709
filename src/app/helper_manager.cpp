/*
 * Runs one current host at a time and folds its reports into a single state that observers reread
 * after each publish. A connect first waits for the stored key, then starts a host if none runs,
 * then passes the folder on; results return as events through the relay. Every start takes a new
 * generation number. Once started, a generation counts as live until its exit is reported, even
 * when the handle was dropped long before, and restarts and quitting wait on that set, not on the
 * handle.
 */
#include "app/helper_manager.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "app/status_text.hpp"
#include "ffi/bridge_host.hpp"
#include "ffi/common_rules.hpp"

namespace qvn::app {

namespace {

constexpr const char* kServerKey = "server";
constexpr const char* kBackendKey = "backend";
constexpr const char* kLastFoldersKey = "lastFolders";
constexpr const char* kLastFolderKey = "lastFolder";
constexpr const char* kBrowserEnabledKey = "browserEnabled";
constexpr const char* kCompanionFolderVariable = "QVN_COMPANION_FOLDER";

// The other owner's executable path shown as the application folder that holds it
// ("/opt/X.app/bin/x" -> "/opt/X.app").
std::string application_of(const std::string& executable) {
  for (const char* inner : {".app/Contents/MacOS/", ".app/bin/"}) {
    if (const auto at = executable.find(inner); at != std::string::npos) return executable.substr(0, at) + ".app";
  }
  return executable;
}

void erase_all(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// `port_` is built from `deps_.executor`, so `deps_` must stay declared before `port_` in the
// class: members are initialized in declaration order.
HelperManager::HelperManager(HelperDeps deps)
    : deps_(std::move(deps)), port_(std::make_shared<MainThreadPort>(deps_.executor)) {
  state_.statusText = deps_.texts.text("status.idle");
}

// The relays handed to hosts share the port, so it can outlive this object. Closing it, not merely
// releasing it, tells those holders that the manager is gone.
HelperManager::~HelperManager() { port_->close(); }

void HelperManager::observe(std::function<void()> changed) { observers_.push_back(std::move(changed)); }

// Observers run synchronously, inside the operation that publishes. One must not call `observe`
// from its callback, since that may reallocate the vector being walked.
void HelperManager::publish() {
  for (const auto& observer : observers_) observer();
}

// ---- settings

std::string HelperManager::serverAddress() const {
  // An empty stored address counts as none.
  const auto stored = deps_.settings.text(kServerKey);
  return stored && !stored->empty() ? *stored : kDefaultServer;
}

void HelperManager::set_server_address(const std::string& server) {
  deps_.settings.set(kServerKey, server);
  deps_.settings.remove(kBackendKey);
}

// The list wins even when it is empty, so after `disconnectAll` nothing is remembered. The
// single-folder entry counts only while no list was ever written; `set_last_folders` removes it.
std::vector<std::string> HelperManager::lastFolders() const {
  if (auto list = deps_.settings.text_list(kLastFoldersKey)) return *list;
  if (auto one = deps_.settings.text(kLastFolderKey)) return {*one};
  return {};
}

void HelperManager::set_last_folders(const std::vector<std::string>& folders) {
  deps_.settings.set(kLastFoldersKey, folders);
  deps_.settings.remove(kLastFolderKey);
}

bool HelperManager::browserEnabled() const { return deps_.settings.flag(kBrowserEnabledKey).value_or(false); }

void HelperManager::forget_web_url() {
  state_.resolvedWebUrl.reset();
  publish();
}

// ---- the host

std::optional<std::string> HelperManager::currentApiKey() {
  // The empty callback is enough: this only starts the read. Unless the keyring answers at once,
  // the key is absent from this call's result and shows up in a later one.
  if (!deps_.devApiKey && !deps_.keychain.loaded()) deps_.keychain.load([](const std::optional<std::string>&) {});
  return known_key();
}

// A development key hides the stored one even when it is empty: with `devApiKey` set to "", the
// result is absent whatever the keyring holds.
std::optional<std::string> HelperManager::known_key() const {
  std::optional<std::string> key = deps_.devApiKey ? deps_.devApiKey : deps_.keychain.cached();
  if (key && key->empty()) return std::nullopt;
  return key;
}

// `next` runs whether or not the keyring had a key. It has to cope with an absent one, as
// `ensureHelper` does by showing the reason.
void HelperManager::with_key(std::function<void()> next) {
  if (deps_.devApiKey || deps_.keychain.loaded()) {
    next();
    return;
  }
  // The keyring may take its time (an unlock prompt): the rest follows its answer.
  deps_.keychain.load(lifetime_.guard([next = std::move(next)](const std::optional<std::string>&) { next(); }));
}

bool HelperManager::ensureHelper() {
  if (host_) return true;
  // Once an instance conflict was reported, no start is tried until `retryInstance` clears the
  // flag; a restart alone does not get past it.
  if (terminating_ || state_.instanceBlocked) return false;
  // A read that just failed is not asked again here, right after the user dismissed its prompt;
  // the next connect asks (through with_key).
  const auto key = deps_.keychain.read_failure() ? known_key() : currentApiKey();
  if (!key) {
    show_missing_key();
    return false;
  }
  state_.keyringLocked = false;
  // The number is taken before the start because the relay needs it, and it stays used if the
  // start fails: when 3 fails, the next attempt is 4. It becomes live only after success, so a
  // failed start leaves nothing to wait for.
  const std::int64_t generation = ++hostGeneration_;
  HostEventRelay::Target target{
      [this] { return hostGeneration_; },
      [this](const ffi::HostEvent& event) { handle(event); },
      [this](std::int64_t gen, std::int32_t) { hostExited(gen); },
  };
  auto relay = std::make_shared<HostEventRelay>(generation, port_, std::move(target));
  auto started = deps_.startHost(ffi::HostConfig{serverAddress(), browserEnabled()}, *key, std::move(relay));
  if (!started) {
    state_.statusText = started.error() == ffi::HostStartError::ApiKeyRequired
                            ? deps_.texts.text("status.apiKeyRequired")
                            : deps_.texts.format("status.helperLaunchFailed", {ffi::description(started.error())});
    publish();
    return false;
  }
  host_ = std::move(*started);
  liveGenerations_.insert(generation);
  return true;
}

void HelperManager::show_missing_key() {
  // "No key" only when the keyring answered so; a keyring left locked is shown as such, with a
  // way to ask it again.
  const std::optional<std::int32_t> failure = deps_.devApiKey ? std::nullopt : deps_.keychain.read_failure();
  // Set for every read failure, also when the line below says "unavailable" and not "locked". With
  // a development key the keyring is not consulted, so an empty one simply reads as a required
  // key.
  state_.keyringLocked = failure.has_value();
  if (!failure) {
    state_.statusText = deps_.texts.text("status.apiKeyRequired");
  } else if (*failure == kSecretLocked || *failure == kSecretCancelled) {
    state_.statusText = deps_.texts.text("status.keyringLocked");
  } else {
    state_.statusText = deps_.texts.text("status.keyringUnavailable");
  }
  publish();
}

// Drops what belongs to the current host's folders. The remembered folders in the settings stay,
// since `reconnectIfPossible` and `retryInstance` connect from them.
void HelperManager::clear_folders() {
  state_.connectedFolders.clear();
  state_.rootStatus.clear();
  state_.authClosedFolders.clear();
  state_.unopenedFolders.clear();
}

// Leaves the generation in `liveGenerations_`: the host was only asked to stop and counts as live
// until `hostExited` reports it. Erasing it here would let a restart or the quit go ahead too
// early.
void HelperManager::stopHelper() {
  if (host_) (void)host_->shutdown();
  host_.reset();
  clear_folders();
  publish();
}

void HelperManager::begin_termination() {
  // Set before `stopHelper`, whose publish calls the observers: a connect made from one of them is
  // then already refused by `ensureHelper`.
  terminating_ = true;
  cancel_pending_restart();
  stopHelper();
}

void HelperManager::hostExited(std::int64_t generation) {
  liveGenerations_.erase(generation);
  // Only the unexpected end of the current host goes further. If 4 runs and 3 exits late, 3 just
  // leaves the live set. After `stopHelper` the handle is empty, so a stop that was asked for is
  // not announced as an exit.
  if (generation != hostGeneration_ || !host_) return;
  host_.reset();
  // Must come before `clear_folders`. With no folder connected the last host-wide line stays, so a
  // reason the host gave before ending, such as an instance conflict, is not overwritten.
  if (!state_.connectedFolders.empty()) state_.statusText = deps_.texts.text("status.helperExited");
  clear_folders();
  publish();
}

void HelperManager::connect(const std::string& folder) {
  with_key([this, folder] { connect_now(folder); });
}

void HelperManager::connect_now(const std::string& folder) {
  if (!ensureHelper()) return;
  auto folders = lastFolders();
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  // Remembered before the host has answered, so a folder that fails to open is tried again at the
  // next launch. When no host could be started, this is not reached and the list stays as it was.
  set_last_folders(folders);
  (void)host_->connect(folder);
  publish();
}

// Equal spellings match even when the folder no longer exists. Otherwise both paths must resolve:
// two different paths that can't be resolved are not the same folder.
bool HelperManager::same_folder(const std::string& a, const std::string& b) const {
  if (a == b) return true;
  const auto real_a = deps_.real_path(a);
  return real_a && real_a == deps_.real_path(b);
}

void HelperManager::disconnect(const std::string& folder) {
  if (host_) (void)host_->disconnect(folder);
  auto folders = lastFolders();
  // Matched by real path, because one folder may be remembered under several spellings: if /a/link
  // points to /data/p, disconnecting /data/p forgets both. The published state below is keyed by
  // the exact string.
  folders.erase(std::remove_if(folders.begin(), folders.end(),
                               [&](const std::string& remembered) { return same_folder(remembered, folder); }),
                folders.end());
  set_last_folders(folders);
  erase_all(state_.connectedFolders, folder);
  state_.rootStatus.erase(folder);
  state_.unopenedFolders.erase(folder);
  publish();
}

void HelperManager::disconnectAll() {
  if (host_) (void)host_->disconnect(std::nullopt);
  set_last_folders({});
  state_.connectedFolders.clear();
  state_.rootStatus.clear();
  publish();
}

void HelperManager::chooseFolderAndConnect() {
  // The modal's response is just a number, so the path travels in this shared box. It is on the
  // heap because the panel may open and close long after this function returned.
  auto chosen = std::make_shared<std::optional<std::string>>();
  ModalOp op = [&modals = deps_.modals, title = deps_.texts.text("panel.title"),
                message = deps_.texts.text("panel.message"), chosen](ModalReply reply) {
    modals.choose_folder(title, message, chosen, std::move(reply));
  };
  deps_.termination.run_modal(std::move(op), lifetime_.guard([this, chosen](int response) {
                                if (response != kPanelOk || !*chosen) return;
                                // A folder the user picked needs the key: a keyring left locked asks again.
                                deps_.keychain.ask_again();
                                connect(**chosen);
                              }));
}

void HelperManager::retryInstance() {
  // The flag must fall before any connect, or `ensureHelper` would refuse. The idle line is also
  // set first, so that a failure reported by a connect below replaces it and not the other way
  // round.
  state_.instanceBlocked = false;
  state_.statusText = deps_.texts.text("status.idle");
  const auto folders = lastFolders();
  if (folders.empty()) {
    // With nothing to connect, starting the host is itself the retry: it shows whether the
    // conflict persists.
    with_key([this] { ensureHelper(); });
  } else {
    for (const auto& folder : folders) connect(folder);
  }
  publish();
}

void HelperManager::reconnectIfPossible() {
  // A folder named by the environment replaces the remembered ones for this launch, and
  // `connect_now` adds it to them. It goes through `connect`, so a development key is enough here.
  if (const auto folder = deps_.environment(kCompanionFolderVariable)) {
    connect(*folder);
    return;
  }
  // A development key alone does not bring back the remembered folders.
  deps_.keychain.load(lifetime_.guard([this](const std::optional<std::string>& key) {
    if (!key) {
      // No key and no failure means none is stored; the status line is then left alone, so a first
      // launch does not open with a complaint.
      if (deps_.keychain.read_failure()) show_missing_key();
      return;
    }
    for (const auto& folder : lastFolders()) connect(folder);
  }));
}

void HelperManager::retryKeyring() {
  deps_.keychain.ask_again();
  state_.keyringLocked = false;
  state_.statusText = deps_.texts.text("status.idle");
  publish();
  reconnectIfPossible();
}

void HelperManager::restartHelper() {
  // Taken before `stopHelper` empties the connected list. A second restart while the first still
  // waits finds that list empty and falls back to the remembered folders.
  std::vector<std::string> folders = state_.connectedFolders.empty() ? lastFolders() : state_.connectedFolders;
  stopHelper();
  const std::int64_t restart = ++restartGeneration_;
  const auto deadline = deps_.executor.now() + kRestartWait;
  // `old` is a copy of the generations live at this moment, so a host started in the meantime does
  // not prolong the wait.
  deps_.executor.post(lifetime_.guard([this, old = liveGenerations_, restart, deadline, folders = std::move(folders)]() mutable {
    wait_then_reconnect(std::move(old), restart, deadline, std::move(folders));
  }));
}

// Polls until the old generations are gone, then connects. With old = {3} it reposts itself while
// 3 is live and goes on once `hostExited` erased 3. At the deadline, 12 s after the restart began,
// it connects even if 3 still lives.
void HelperManager::wait_then_reconnect(std::set<std::int64_t> old, std::int64_t restart,
                                        Executor::Clock::time_point deadline, std::vector<std::string> folders) {
  const bool old_alive = std::any_of(old.begin(), old.end(), [&](std::int64_t g) { return liveGenerations_.contains(g); });
  if (deps_.executor.now() < deadline && old_alive && restartGeneration_ == restart) {
    deps_.executor.post_after(kRestartPoll, lifetime_.guard([this, old = std::move(old), restart, deadline,
                                                             folders = std::move(folders)]() mutable {
                                wait_then_reconnect(std::move(old), restart, deadline, std::move(folders));
                              }));
    return;
  }
  // The wait also ends when a newer restart or the quit raised the number. This one then leaves
  // without connecting: restart 1 gives up as soon as the counter reads 2.
  if (restartGeneration_ != restart) return;
  for (const auto& folder : folders) connect(folder);
}

void HelperManager::setBrowserEnabled(bool enabled) {
  if (browserEnabled() == enabled) return;
  // Written before the restart, because `ensureHelper` reads the switch from the settings when it
  // configures the new host.
  deps_.settings.set(kBrowserEnabledKey, enabled);
  state_.browserUserControl = false;
  restartHelper();
}

void HelperManager::clearAutoApprove() {
  if (host_) (void)host_->clearAutoApprove();
}

void HelperManager::setBrowserUserControl(bool user) {
  if (host_) (void)host_->setBrowserUserControl(user);
}

void HelperManager::stopBrowser() {
  if (host_) (void)host_->stopBrowser();
}

// ---- events

std::string HelperManager::failure_words(const std::string& error) const {
  const auto number = ffi::error_number(error);
  if (!number) return error;
  return deps_.error_text ? deps_.error_text(*number) : std::string(std::strerror(*number));
}

void HelperManager::handle_status(const host_event::status& status) {
  std::optional<std::string> arg = status.arg;
  if (status.code == "instance_conflict" || status.code == "instance_lock_failed") {
    state_.instanceBlocked = true;
    if (arg) arg = application_of(*arg);
  }
  // Why a folder could not be opened, in the system's words rather than the host's error line
  // (the folder is named beside it).
  if (status.code == "folder_open_failed" && arg) arg = failure_words(*arg);
  // Built after `arg` was rewritten above, so the line shows the application folder or the
  // system's words and not the raw argument.
  const std::string line = statusText(deps_.texts, status.code, arg, status.text);
  // A folder's status does not touch the host-wide line. Its latest code alone decides both sets:
  // a folder in `unopenedFolders` leaves it with the next status that is not another open failure.
  if (status.folder) {
    state_.rootStatus[*status.folder] = line;
    if (status.code == "folder_open_failed") {
      state_.unopenedFolders.insert(*status.folder);
    } else {
      state_.unopenedFolders.erase(*status.folder);
    }
    if (is_auth_status(status.code)) {
      state_.authClosedFolders.insert(*status.folder);
    } else {
      state_.authClosedFolders.erase(*status.folder);
    }
    return;
  }
  state_.statusText = line;
  if (status.code == "idle") clear_folders();
}

void HelperManager::handle(const ffi::HostEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host_event::status>) {
          handle_status(e);
        } else if constexpr (std::is_same_v<E, host_event::endpoints>) {
          state_.resolvedWebUrl = e.webUrl;
        } else if constexpr (std::is_same_v<E, host_event::connected>) {
          auto& folders = state_.connectedFolders;
          // A repeated event neither lists the folder twice nor moves it.
          if (std::find(folders.begin(), folders.end(), e.folder) == folders.end()) folders.push_back(e.folder);
        } else if constexpr (std::is_same_v<E, host_event::disconnected>) {
          erase_all(state_.connectedFolders, e.folder);
          state_.rootStatus.erase(e.folder);
          state_.authClosedFolders.erase(e.folder);
        } else if constexpr (std::is_same_v<E, host_event::confirm>) {
          ConfirmRequest request{e.id, e.command, e.taskId, e.base, e.sandbox};
          // Posted, so the dialog is prepared after this event has been handled and published. The
          // weak pointer ties the question to the host that asked: ids belong to that host, and a
          // successor must not receive the answer.
          deps_.executor.post(lifetime_.guard([this, host = std::weak_ptr(host_), request] { presentConfirm(host, request); }));
        } else if constexpr (std::is_same_v<E, host_event::autoApprove>) {
          constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          // The count is unsigned, so it is capped before the cast: 2^64-1 would otherwise turn
          // into -1 and instead shows as 2^63-1.
          state_.autoApproveCount = static_cast<std::int64_t>(std::min(e.count, kMax));
        } else if constexpr (std::is_same_v<E, host_event::taskEnd>) {
          notifyTaskEnd(e.taskId);
          if (deps_.tasks_changed) deps_.tasks_changed();
        } else if constexpr (std::is_same_v<E, host_event::approvalPending>) {
          notifyApprovalPending(e.taskId, e.toolName);
          if (deps_.tasks_changed) deps_.tasks_changed();
        } else if constexpr (std::is_same_v<E, host_event::browserControl>) {
          state_.browserUserControl = e.user;
        }
        // browserStopped changes nothing; exited never arrives here.
      },
      event);
  publish();
}

// ---- confirmation, notifications, pages

void HelperManager::presentConfirm(std::weak_ptr<ffi::BridgeHostProtocol> host, const ConfirmRequest& request) {
  const ConfirmPrompt prompt = confirm_prompt(deps_.texts, request);
  const bool offered = prompt.run_all_offered;
  ModalOp op = [&modals = deps_.modals, prompt](ModalReply reply) { modals.show_confirm(prompt, std::move(reply)); };
  // Keeps the flag the buttons were built with, so the response is read against what was shown.
  // The callback uses only captured values, not `this`, and therefore needs no guard. An aborted
  // dialog still sends "no" while the host exists.
  deps_.termination.run_modal(std::move(op), [host = std::move(host), id = request.id, offered](int response) {
    // An answer to a host that has gone is dropped; the host refused its open questions itself.
    if (const auto h = host.lock()) (void)h->answerConfirm(id, confirm_choice(offered, response));
  });
}

std::string HelperManager::web_base() const { return state_.resolvedWebUrl.value_or(serverAddress()); }

std::optional<std::string> HelperManager::taskUrl(const std::optional<std::string>& taskId) const {
  if (!taskId) return std::nullopt;
  return task_page(web_base(), *taskId);
}

void HelperManager::notifyTaskEnd(const std::optional<std::string>& taskId) {
  Notification n;
  n.title = deps_.texts.text("notify.taskEnd.title");
  n.body = deps_.texts.text("notify.taskEnd.body");
  // The dereference holds because `taskUrl` is absent only for an absent id.
  n.url = taskId ? *taskUrl(taskId) : web_base();
  if (taskId) {
    // A task that ended no longer waits for an approval.
    deps_.notifier.remove("approval-" + *taskId);
    n.identifier = *taskId;
  } else {
    const auto uuid = ffi::random_uuid();
    // Without a UUID a counter keeps the identifiers distinct, though only within this run of the
    // application.
    n.identifier = uuid ? *uuid : "task-end-" + std::to_string(++anonymous_notifications_);
  }
  deps_.notifier.post(n);
}

void HelperManager::notifyApprovalPending(const std::string& taskId, const std::string& toolName) {
  Notification n;
  if (toolName == "ask_human") {
    n.title = deps_.texts.text("notify.question.title");
    n.body = deps_.texts.text("notify.question.body");
  } else {
    n.title = deps_.texts.text("notify.approval.title");
    n.body = deps_.texts.format("notify.approval.body", {toolName});
  }
  n.sound = true;
  n.url = *taskUrl(taskId);
  // Must match the string `notifyTaskEnd` removes: for task "42", "approval-42" goes away when the
  // task ends and "42" is posted in its place.
  n.identifier = "approval-" + taskId;
  deps_.notifier.post(n);
}

// With a known address `done` runs before this returns, otherwise later, so callers must not rely
// on either order. If the port has closed by then, `done` is not called at all.
void HelperManager::webUrl(const std::string& server, std::function<void(const std::string& web)> done) {
  if (server == serverAddress() && state_.resolvedWebUrl) {
    done(*state_.resolvedWebUrl);
    return;
  }
  deps_.run_in_background([port = std::weak_ptr(port_), resolve = deps_.resolve_web_url, server, done = std::move(done),
                         this]() mutable {
    // Runs off the main thread, where the manager may already be gone: `this` must not be touched
    // here, only inside the task posted through the port. A server that can't be resolved stands
    // for its own web address.
    const std::string web = resolve(server).value_or(server);
    const auto open_port = port.lock();
    if (!open_port) return;
    open_port->post([this, server, web, done = std::move(done)] {
      // Only an answer about the server still in use is kept.
      if (server == serverAddress()) {
        state_.resolvedWebUrl = web;
        publish();
      }
      done(web);
    });
  });
}

void HelperManager::openWeb() {
  webUrl(serverAddress(), [this](const std::string& web) { open_web_address(deps_.opener, web); });
}

// `server` may differ from the stored address. Its page then opens all the same, but the resolved
// address is not kept in the state.
void HelperManager::openApiAccess(const std::string& server) {
  webUrl(server, [this](const std::string& web) { open_web_address(deps_.opener, api_access_page(web)); });
}

}  // namespace qvn::app
