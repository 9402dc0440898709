#pragma once
// The self-updater: asks the server for the latest release, compares it with the running
// version, asks the user (or, with QVN_COMPANION_AUTO_UPDATE=1, does not ask), downloads the
// image into the private update folder, checks its SHA-256 and its Ed25519 signature, stops the
// hosts, starts the replace script detached and quits. One check runs a while after launch and
// stays silent unless an update is available; the menu's check reports every outcome.
//
// Before anything is downloaded or stopped the application must run from an installed ".app"
// folder whose parent is writable, and the build must hold the key that update images are signed
// with; otherwise the user is told and nothing is installed. Once the user chose to install, a
// failure is shown also for the launch's check.
//
// Main thread only; the requests and the checks of the image run in the background.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_termination.hpp"
#include "app/executor.hpp"
#include "app/l10n.hpp"
#include "app/update_choice.hpp"
#include "app/update_launch.hpp"
#include "base/expected.hpp"

namespace qvn::app {

class MainThreadPort;

// The updater's waits; tests scale them.
struct UpdaterTimes {
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds hostWait{12000};
  std::chrono::milliseconds hostPoll{100};
};

// Everything the updater works through; the references outlive it.
struct UpdaterDeps {
  Executor& executor;
  AppTermination& termination;
  // `begin_termination` stops the hosts with no restart pending; `any_live` while one has not ended.
  QuitHosts& hosts;
  // Undoes `begin_termination` and starts the hosts again (the folders reconnect).
  std::function<void()> restartHosts;
  const Localizer& texts;
  // An alert (message, informative text, buttons answering 1000, 1001, ...; none: one OK button).
  std::function<ModalOp(const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons)>
      makeAlert;
  // Runs blocking work off the main thread.
  std::function<void(std::function<void()> work)> runInBackground;
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::string currentVersion;
  // The installed ".app" folder the program runs from; absent when it runs from elsewhere.
  std::optional<std::filesystem::path> bundle;
  // Whether this user may create and rename entries in the folder.
  std::function<bool(const std::filesystem::path& folder)> writable;
  // The private folder for image, script and log (below the support folder); absent without a home.
  std::optional<std::filesystem::path> updateFolder;
  // The raw Ed25519 public key update images must be signed with; absent when the build has none.
  std::optional<std::string> publicKey;
  // The stored API key, handed to the new version.
  std::function<std::optional<std::string>()> apiKey;
  // The FIFO through which the script hands the key over; absent without a home.
  std::optional<std::filesystem::path> keyHandoff;
  // The application's process, which the script waits for.
  long processId = 0;
  // Starts the script (update_launch::spawn_detached in the application).
  std::function<std::optional<std::string>(const update_launch::ScriptStart&)> spawn;
  // Seconds since the epoch, for the script's and log's names.
  std::function<long long()> epochSeconds;
  UpdaterTimes times{};
};

class Updater {
 public:
  // The script's message variables and the keys of their texts.
  struct ScriptMessage {
    const char* variable;
    const char* key;
  };
  static const std::vector<ScriptMessage>& scriptMessages();
  static constexpr std::string_view kAutoUpdateVariable = "QVN_COMPANION_AUTO_UPDATE";

  explicit Updater(UpdaterDeps deps);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The launch's check, after the start delay, against the address given now.
  void scheduleStartupCheck(const std::string& server);
  // A check; `interactive` for the menu's. A check while one runs does nothing.
  void check(const std::string& server, bool interactive);

  bool checking() const { return checking_; }
  // Called whenever `checking` changes.
  void observe(std::function<void()> changed) { observer_ = std::move(changed); }

  // The script's file name and log name for a time (seconds since the epoch).
  static std::string scriptName(long long seconds);
  static std::string logName(long long seconds);

 private:
  struct Run {
    std::string server;
    bool interactive = false;
    bool installChosen = false;  // the user answered Install: failures are shown from then on
    UpdateChoice release;
    std::filesystem::path image;
  };
  using RunPtr = std::shared_ptr<Run>;

  void answered(const RunPtr& run, const Expected<std::string>& body);
  void offer(const RunPtr& run);
  void install(const RunPtr& run);
  void verified(const RunPtr& run, const std::optional<std::string>& error);
  void waitForHosts(const RunPtr& run, Executor::Clock::time_point deadline);
  void startScript(const RunPtr& run);
  std::optional<std::string> launchScript(const RunPtr& run);
  void fail(const RunPtr& run, const std::string& message);
  void info(const std::string& title, const std::string& message, std::function<void()> then);
  void finish();
  void setChecking(bool checking);
  // Runs `work` in the background and `then` with its result on the main thread.
  template <class T>
  void inBackground(std::function<T()> work, std::function<void(T)> then);
  Executor::Task guarded(std::function<void()> task) const;

  UpdaterDeps deps_;
  bool checking_ = false;
  std::function<void()> observer_;
  std::shared_ptr<MainThreadPort> port_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The parts of the dependencies that come from this process and machine.
namespace updater_process {
// The installed ".app" folder of the running program (/proc/self/exe in ".../X.app/bin/").
std::optional<std::filesystem::path> running_bundle();
// access(W_OK | X_OK) on the folder.
bool writable(const std::filesystem::path& folder);
// "updates" in the support folder.
std::optional<std::filesystem::path> update_folder();
long long epoch_seconds();
}  // namespace updater_process

}  // namespace qvn::app
