#pragma once
// The self-updater: asks the server for the latest release of this build's channel, compares it
// with the running version, asks the user (or, with QVN_COMPANION_AUTO_UPDATE=1, does not ask),
// fetches the release's signed manifest and checks it (signature, channel, file, version newer
// than the running one), streams the image into the private update folder while hashing it,
// compares size and SHA-256 with the manifest, stops the hosts, starts the replace script detached
// and quits. One check runs a while after launch and stays silent unless an update is available;
// the menu's check reports every outcome, and while a download runs it shows how far it got and
// lets the user cancel it. At launch a failure that the last replace script logged is shown once.
//
// A build without the key that releases are signed with never asks the server (the menu's check
// says that updates are off). Before anything is downloaded or stopped the application must run
// from an installed ".app" folder whose parent is writable, with the exchange helper beside it;
// otherwise the user is told and nothing is installed. Once the user chose to install, a failure
// is shown also for the launch's check.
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
#include "app/lifetime.hpp"
#include "app/update_choice.hpp"
#include "app/update_launch.hpp"
#include "base/expected.hpp"
#include "ffi/update_http.hpp"

namespace qvn::app {

// The updater's requests run on the library's transport.
namespace update_http = ffi::update_http;

class MainThreadPort;

// The updater's waits; tests scale them.
struct UpdaterTimes {
  std::chrono::milliseconds startup_delay{5000};
  std::chrono::milliseconds host_wait{12000};
  std::chrono::milliseconds host_poll{100};
  // A download ends when no byte arrived for this long.
  std::chrono::milliseconds download_idle{update_http::kIdleLimit};
  // How long the replace script waits for the new version's start mark.
  std::chrono::milliseconds start_mark{60000};
  // How long the new version must run after its start mark, at each of its two trial starts.
  std::chrono::milliseconds health{30000};
  // How long the new version may take to quit when the script asks it to (its hosts get 12 s).
  std::chrono::milliseconds stop{20000};
};

// Everything the updater works through; the references outlive it.
struct UpdaterDeps {
  Executor& executor;
  AppTermination& termination;
  // `begin_termination` stops the hosts with no restart pending; `any_live` while one has not ended.
  QuitHosts& hosts;
  // Undoes `begin_termination` and starts the hosts again (the folders reconnect).
  std::function<void()> restart_hosts;
  const Localizer& texts;
  // An alert (message, informative text, buttons answering 1000, 1001, ...; none: one OK button).
  std::function<ModalOp(const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons)>
      makeAlert;
  // Runs blocking work off the main thread.
  std::function<void(std::function<void()> work)> run_in_background;
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::string currentVersion;
  // The installed ".app" folder the program runs from; absent when it runs from elsewhere.
  std::optional<std::filesystem::path> bundle;
  // Whether this user may create and rename entries in the folder.
  std::function<bool(const std::filesystem::path& folder)> writable;
  // The private folder for image, script and log (below the support folder); absent without a home.
  std::optional<std::filesystem::path> update_folder;
  // The raw Ed25519 public key release manifests must be signed with; absent when the build has
  // none (then there is no update check at all).
  std::optional<std::string> public_key;
  // The exchange helper (qvn-update-swap) beside the program; copied into the update folder.
  std::optional<std::filesystem::path> swap_tool;
  // The stored API key, handed to the new version.
  std::function<std::optional<std::string>()> apiKey;
  // The FIFO through which the script hands the key over; absent without a home.
  std::optional<std::filesystem::path> key_handoff;
  // The application's process, which the script waits for.
  long process_id = 0;
  // Starts the script (update_launch::spawn_detached in the application).
  std::function<std::optional<std::string>(const update_launch::ScriptStart&)> spawn;
  // Seconds since the epoch, for the script's and log's names.
  std::function<long long()> epoch_seconds;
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

  // One run's name, from the time it started (seconds since the epoch) and the process that
  // started it, so that two copies choosing Install never share a file; its script, log and
  // record are "<run>.sh", "<run>.log" and "<run>.state".
  static std::string run_name(long long seconds, long process);
  static std::string script_name(long long seconds, long process) { return run_name(seconds, process) + ".sh"; }
  static std::string log_name(long long seconds, long process) { return run_name(seconds, process) + ".log"; }
  // The installed folder's update lock in the update folder, named after the folder's path.
  static std::string lock_name(const std::filesystem::path& bundle);
  // The variable that hands the start mark's path to the new version.
  static constexpr std::string_view kMarkVariable = "QVN_UPDATE_MARK";

 private:
  struct Run {
    std::string server;
    bool interactive = false;
    bool install_chosen = false;  // the user answered Install: failures are shown from then on
    UpdateChoice release;
    std::filesystem::path image;
  };
  // Why an image was not taken: a request's failure, or a text key with its arguments.
  struct Refusal {
    std::optional<update_http::Failure> failure;
    std::string key;
    std::vector<FormatArg> args;
  };
  using RunPtr = std::shared_ptr<Run>;

  using Answer = Expected<std::string, update_http::Failure>;
  void answered(const RunPtr& run, const Answer& body);
  void offer(const RunPtr& run);
  void install(const RunPtr& run);
  void verified(const RunPtr& run, const std::optional<Refusal>& refusal);
  std::optional<std::string> describe(const Refusal& refusal) const;
  void show_progress();
  void show_logged_failure();
  void wait_for_hosts(const RunPtr& run, Executor::Clock::time_point deadline);
  void start_script(const RunPtr& run);
  std::optional<std::string> launch_script(const RunPtr& run);
  void fail(const RunPtr& run, const std::string& message);
  void info(const std::string& title, const std::string& message, std::function<void()> then);
  void finish();
  void set_checking(bool checking);
  // Runs `work` in the background and `then` with its result on the main thread.
  template <class T>
  void in_background(std::function<T()> work, std::function<void(T)> then);

  UpdaterDeps deps_;
  bool checking_ = false;
  std::function<void()> observer_;
  std::shared_ptr<MainThreadPort> port_;
  // The running download's shared state and version; null while none runs.
  std::shared_ptr<update_http::Progress> download_;
  std::string download_version_;
  bool progress_shown_ = false;
  Lifetime lifetime_;
};

// The parts of the dependencies that come from this process and machine.
namespace updater_process {
// The installed ".app" folder of the running program (/proc/self/exe in ".../X.app/bin/").
std::optional<std::filesystem::path> running_bundle();
// qvn-update-swap beside the running program; absent when it is not there.
std::optional<std::filesystem::path> swap_tool();
// access(W_OK | X_OK) on the folder.
bool writable(const std::filesystem::path& folder);
// "updates" in the support folder.
std::optional<std::filesystem::path> update_folder();
long long epoch_seconds();
// The start mark's path handed over by the replace script, taken out of the environment so that
// nothing this process starts inherits it. Call before any thread starts.
std::optional<std::filesystem::path> take_start_mark();
// Whether a version started by an update is up: its launch is through, the stored key is known
// (so that the remembered folders have asked for a host), and a host it started holds the
// instance lock and has reported on its folders.
struct StartProgress {
  bool launched = false;
  bool key_known = false;
  bool host_running = false;
  bool instance_blocked = false;
  bool folders_reported = false;
};
bool is_up(const StartProgress& progress);
// Writes the running version into the mark (a new 0600 file in the update folder), saying that
// this version is up. A mark outside the update folder or of another name is ignored.
void report_started(const std::filesystem::path& mark, std::string_view version);
// At every start that no update made, before anything else: finishes or undoes the updates that
// were interrupted and removes what earlier runs left in the update folder. When that put this
// program's installed folder back to its previous version, that version is started in place of
// this process with the same arguments (`argv`) and environment.
void finish_earlier_updates(char** argv);
}  // namespace updater_process

}  // namespace qvn::app
