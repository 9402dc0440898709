#pragma once
// The application's supervisor of the core host, and the source of everything the menu shows.
//
// It starts a host when a folder is to be connected and none runs, numbers every host it starts
// (its generation), receives the host's events on the main thread, and turns them into published
// state, confirmations and notifications. It remembers the connected folders in the settings and
// connects them again at launch, after a restart and after an instance conflict was resolved. It
// restarts the host when the server, the key or the browser switch changes and stops it when the
// application quits.
//
// Main thread only. Calls on a host never report failure: the host's events (or its `exited`)
// correct the state.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_termination.hpp"
#include "app/confirm_prompt.hpp"
#include "app/executor.hpp"
#include "app/host_event_relay.hpp"
#include "app/keychain.hpp"
#include "app/l10n.hpp"
#include "app/lifetime.hpp"
#include "app/modal_presenter.hpp"
#include "app/notifier.hpp"
#include "app/settings_store.hpp"
#include "app/web_pages.hpp"
#include "base/expected.hpp"
#include "ffi/records.hpp"

namespace qvn::ffi {
class BridgeHostProtocol;
class HostListener;
}  // namespace qvn::ffi

namespace qvn::app {

using HostHandle = std::shared_ptr<ffi::BridgeHostProtocol>;
// Starts a host (the library's BridgeHost::start in the application).
using HostStarter = std::function<Expected<HostHandle, ffi::HostStartError>(
    const ffi::HostConfig& config, const std::string& apiKey, std::shared_ptr<ffi::HostListener> listener)>;

// The address used when none is stored.
inline constexpr const char* kDefaultServer = "http://localhost:52416";

// Everything the supervisor works through; all references outlive it.
struct HelperDeps {
  Executor& executor;
  AppTermination& termination;
  SettingsStore& settings;
  Keychain& keychain;
  const Localizer& texts;
  ModalPresenter& modals;
  Notifier& notifier;
  UrlOpener& opener;
  HostStarter startHost;
  // The development key taken from the environment at process start (also when empty).
  std::optional<std::string> devApiKey;
  // A variable of the process environment.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  // The real path of a folder, absent when it cannot be resolved.
  std::function<std::optional<std::string>(const std::string& path)> real_path;
  // The web address of a server (blocks for one discovery); absent when it cannot be resolved.
  std::function<std::optional<std::string>(const std::string& server)> resolve_web_url;
  // Runs blocking work off the main thread.
  std::function<void(std::function<void()> work)> run_in_background;
  // A task ended or waits: the task window reloads when it is shown.
  std::function<void()> tasks_changed;
  // The system's words for an operating-system error number, in the application's language;
  // empty: the C library's.
  std::function<std::string(int number)> error_text;
};

// What the menu shows.
struct HelperState {
  std::string statusText;                         // host-wide line, when no folder is connected
  std::vector<std::string> connectedFolders;      // in the order of their `connected` events
  std::map<std::string, std::string> rootStatus;  // latest line per folder
  std::set<std::string> authClosedFolders;        // closed because of the key or the account
  std::set<std::string> unopenedFolders;          // could not be opened (missing, unreadable)
  std::int64_t autoApproveCount = 0;
  bool instanceBlocked = false;                   // another process holds the instance lock
  bool keyringLocked = false;                     // the stored key could not be read (locked, no service)
  bool browserUserControl = false;
  std::optional<std::string> resolvedWebUrl;
  bool operator==(const HelperState&) const = default;
};

class HelperManager : public QuitHosts {
 public:
  static constexpr std::chrono::milliseconds kRestartWait{12000};
  static constexpr std::chrono::milliseconds kRestartPoll{100};

  explicit HelperManager(HelperDeps deps);
  ~HelperManager() override;
  HelperManager(const HelperManager&) = delete;
  HelperManager& operator=(const HelperManager&) = delete;

  const HelperState& state() const { return state_; }
  // Called after every change of the state (and after operations that may have changed it).
  void observe(std::function<void()> changed);

  // The development key when one was given, else the stored key as far as it is known (a key
  // the keyring has not handed over yet is asked for, in the background); absent when empty.
  std::optional<std::string> currentApiKey();
  // A host runs afterwards (with the key known now).
  bool ensureHelper();
  // Connects once the stored key is known.
  void connect(const std::string& folder);
  void disconnect(const std::string& folder);
  void disconnectAll();
  void chooseFolderAndConnect();
  void retryInstance();
  // Asks the keyring for the key again (its unlock prompt) and connects what launch would.
  void retryKeyring();
  void reconnectIfPossible();
  void restartHelper();
  void stopHelper();
  void setBrowserEnabled(bool enabled);

  // The menu's host calls; nothing without a host.
  void clearAutoApprove();
  void setBrowserUserControl(bool user);
  void stopBrowser();

  // Events of the current host, and the end of any host (from the relay).
  void handle(const ffi::HostEvent& event);
  void hostExited(std::int64_t generation);

  // Confirmation, notifications and pages.
  void presentConfirm(std::weak_ptr<ffi::BridgeHostProtocol> host, const ConfirmRequest& request);
  void notifyTaskEnd(const std::optional<std::string>& taskId);
  void notifyApprovalPending(const std::string& taskId, const std::string& toolName);
  std::optional<std::string> taskUrl(const std::optional<std::string>& taskId) const;
  // The web base of a server, resolved off the main thread when it is not the current one's
  // known address; `done` runs on the main thread.
  void webUrl(const std::string& server, std::function<void(const std::string& web)> done);
  void openWeb();
  void openApiAccess(const std::string& server);

  // Settings.
  std::string serverAddress() const;
  void set_server_address(const std::string& server);
  std::vector<std::string> lastFolders() const;
  void set_last_folders(const std::vector<std::string>& folders);
  bool browserEnabled() const;
  // Writes the settings through to the disk; absent when written, else the system's reason.
  std::optional<std::string> commit_settings() { return deps_.settings.commit(); }
  // The server changed: the web address of the old one no longer holds.
  void forget_web_url();

  // Generations and termination.
  std::int64_t hostGeneration() const { return hostGeneration_; }
  const std::set<std::int64_t>& liveGenerations() const { return liveGenerations_; }
  bool terminating() const { return terminating_; }
  void set_terminating(bool terminating) { terminating_ = terminating; }
  // A waiting restart gives up.
  void cancel_pending_restart() { ++restartGeneration_; }
  bool host_running() const { return host_ != nullptr; }

  // QuitHosts
  bool any_live() const override { return !liveGenerations_.empty(); }
  void begin_termination() override;

 private:
  void handle_status(const host_event::status& status);
  // The system's words for a host error text in Node.js's wording; the text itself when it names
  // no known error.
  std::string failure_words(const std::string& error) const;
  // The status line for a key that is absent: unknown (the keyring could not be read) or none.
  void show_missing_key();
  // The key as far as it is known now, without asking the keyring; absent when empty.
  std::optional<std::string> known_key() const;
  // Runs `next` once the stored key is known: at once when it is, else after the keyring answered.
  void with_key(std::function<void()> next);
  void connect_now(const std::string& folder);
  void clear_folders();
  void wait_then_reconnect(std::set<std::int64_t> old, std::int64_t restart,
                           Executor::Clock::time_point deadline, std::vector<std::string> folders);
  bool same_folder(const std::string& a, const std::string& b) const;
  std::string web_base() const;
  void publish();

  HelperDeps deps_;
  HelperState state_;
  HostHandle host_;
  std::int64_t hostGeneration_ = 0;
  std::set<std::int64_t> liveGenerations_;
  std::int64_t restartGeneration_ = 0;
  bool terminating_ = false;
  std::uint64_t anonymous_notifications_ = 0;
  std::shared_ptr<MainThreadPort> port_;
  std::vector<std::function<void()>> observers_;
  Lifetime lifetime_;
};

}  // namespace qvn::app
