/*
 * Carries one update from the server's answer to the quit that hands over to the replace script. A
 * Run passes by shared pointer through check, answered, offer, install, verified, wait_for_hosts,
 * start_script and launch_script, and a step that gives up ends in fail, info or finish. checking_
 * stays true meanwhile and keeps a second check out. Requests work on copies in the background and
 * report through port_, while the shared download_ lets the main thread read and cancel a
 * transfer. The functions in updater_process serve program start: they locate the installed
 * folder, report that a new version is up and settle interrupted updates.
 */
#include "app/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app_identity.hpp"
#include "app/host_event_relay.hpp"
#include "app/legacy_bundle.hpp"
#include "app/server_address.hpp"
#include "app/update_manifest.hpp"
#include "app/update_recovery.hpp"
#include "app/update_script.hpp"
#include "app/update_verify.hpp"
#include "base/fs_io.hpp"
#include "ffi/update_http.hpp"

namespace qvn::app {

namespace fs = std::filesystem;

namespace {

// Alerts answer 1000 for their first button, so both constants depend on the order of the button
// lists in offer() and show_progress().
constexpr int kInstall = 1000;
constexpr int kCancelDownload = 1000;
constexpr const char* kLatestPath = "/api/desktop/latest";
constexpr const char* kDownloadPath = "/api/desktop/download/";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kUpdateFolder = "updates";
constexpr const char* kSwapToolName = "qvn-update-swap";
constexpr const char* kMarkSuffix = ".up";
constexpr const char* kLockPrefix = "install-";
// How long the next start lets one interrupted update be finished or undone.
constexpr std::chrono::seconds kRecoveryLimit{60};
constexpr std::uint64_t kMegabyte = 1024 * 1024;

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// What the background fetch needs, copied off the main thread.
struct FetchJob {
  std::string url;  // the image's; the manifest and its signature lie beside it
  fs::path image;
  UpdateChoice release;
  std::string current, key;
  std::chrono::milliseconds idle;
  std::shared_ptr<update_http::Progress> progress;
};

// Fetches and checks the signed manifest, then streams the image next to its final name while
// hashing it, and moves it there once size and digest are the manifest's. Nothing when it may be
// installed. Nothing refused stays on disk.
template <class Refusal>
std::optional<Refusal> fetch_release(const FetchJob& job) {
  // Refusals made here carry a text key, those of a request carry its failure; describe() tells
  // them apart by whether `failure` is set.
  const auto keyed = [](std::string key, std::vector<FormatArg> args = {}) {
    return Refusal{std::nullopt, std::move(key), std::move(args)};
  };
  const update_http::Limits small{kManifestLimit, job.idle, job.progress};
  const auto text = update_http::get_text(joined(job.url, kManifestSuffix), small);
  if (!text) return Refusal{text.error(), {}, {}};
  const auto signature = update_http::get_text(joined(job.url, kManifestSignatureSuffix), small);
  if (!signature) return Refusal{signature.error(), {}, {}};
  // The signature covers the text exactly as received, so it is checked before the parser sees any
  // of it.
  if (!update_verify::signature_valid(*text, *signature, job.key)) return keyed("update.signature");
  const auto manifest = UpdateManifest::parse(*text);
  // A correctly signed manifest is still refused when it belongs to another channel or names
  // another file than the one offered.
  if (!manifest || manifest->channel != kReleaseMember || manifest->file != job.release.file) {
    return keyed("update.manifest");
  }
  // The version is the signed one: an older image offered under a newer number is refused.
  if (manifest->version != job.release.version || !UpdateChoice::isNewer(manifest->version, job.current)) {
    // A manifest signed for 1.4 but offered as 1.5 fails the equality; one that matches the offer
    // but is not newer than the running version fails isNewer. The text gets the offered version
    // first, then the signed one.
    return keyed("update.relabelled", {job.release.version, manifest->version});
  }
  // The digest from the server's answer must agree with the signed one; the downloaded bytes are
  // later compared with the signed one alone.
  if (!update_verify::digest_matches(manifest->sha256, job.release.sha256)) return keyed("update.checksum");
  // Checked before the transfer, because the signed size becomes the download's own limit below.
  if (manifest->size > update_http::kImageLimit) return keyed("update.error.tooLarge");
  // The two small requests were given this same progress object, so its counters are set for the
  // image here; show_progress() reads them from the main thread.
  job.progress->received = 0;
  job.progress->total = manifest->size;
  std::error_code ec;
  const fs::path part = joined(job.image.string(), kPartSuffix);
  // A partial file of an earlier attempt may or may not be there; its absence is no error.
  fs::remove(part, ec);
  update_verify::Sha256 hash;
  std::uint64_t bytes = 0;
  const update_http::Limits image_limits{manifest->size, job.idle, job.progress};
  // Each piece is hashed and counted as it arrives, so the image need not be read again from disk
  // afterwards.
  if (auto failure = update_http::download(job.url, part, image_limits, [&](std::string_view piece) {
        hash.update(piece);
        bytes += piece.size();
      })) {
    return Refusal{std::move(*failure), {}, {}};
  }
  // The count is compared first; the digest is finished only when the size is right.
  if (bytes != manifest->size || hash.finish() != manifest->sha256) {
    fs::remove(part, ec);
    return keyed("update.checksum");
  }
  // Until this point the bytes exist only under the ".part" name, so a file under the final name
  // has passed the checks above.
  fs::remove(job.image, ec);
  fs::rename(part, job.image, ec);
  if (ec) {
    fs::remove(part, ec);
    return Refusal{update_http::Failure{update_http::Failure::Kind::file, ec.message()}, {}, {}};
  }
  return std::nullopt;
}

}  // namespace

// Shared by launch_script, which puts the texts into the script's environment, and by
// finish_earlier_updates, which passes them to the recovery. A message added here reaches both.
const std::vector<Updater::ScriptMessage>& Updater::scriptMessages() {
  static const std::vector<ScriptMessage> table = {
      {"QVN_UPD_FAIL_TITLE", "update.script.failTitle"},
      {"QVN_UPD_LOG", "update.script.log"},
      {"QVN_UPD_MOUNT", "update.script.mount"},
      {"QVN_UPD_NO_APP", "update.script.noApp"},
      {"QVN_UPD_COPY", "update.script.copy"},
      {"QVN_UPD_REPLACE", "update.script.replace"},
      {"QVN_UPD_ROLLBACK", "update.script.rollback"},
      {"QVN_UPD_ROLLBACK_FAILED", "update.script.rollbackFailed"},
      {"QVN_UPD_REOPEN", "update.script.reopen"},
      {"QVN_UPD_NO_SPACE", "update.script.noSpace"},
      {"QVN_UPD_INTERRUPTED", "update.script.interrupted"},
  };
  return table;
}

// Seconds 1700000000 and process 42 give the run prefix followed by "1700000000-42".
// report_started() accepts only marks that begin with this prefix.
std::string Updater::run_name(long long seconds, long process) {
  return std::string(update_recovery::kRunPrefix) + std::to_string(seconds) + "-" + std::to_string(process);
}

// Unlike a run's name, this depends on nothing but the path, so two copies updating the same
// folder arrive at the same lock file. The first 16 characters of the digest keep the name short
// and free of slashes.
std::string Updater::lock_name(const fs::path& bundle) {
  update_verify::Sha256 hash;
  hash.update(bundle.string());
  return kLockPrefix + hash.finish().substr(0, 16) + ".lock";
}

// The port takes its executor from deps_, since the parameter has been moved from by then; deps_
// must therefore stay declared before port_.
Updater::Updater(UpdaterDeps deps) : deps_(std::move(deps)), port_(std::make_shared<MainThreadPort>(deps_.executor)) {}

Updater::~Updater() {
  // The port closes first, so that results of work still running have no way back to this object.
  port_->close();
  // A download still running ends and removes its partial file.
  if (download_) download_->cancelled = true;
}

template <class T>
void Updater::in_background(std::function<T()> work, std::function<void(T)> then) {
  // `work` runs off the main thread and must use only what it captured by value. The job holds the
  // port weakly: when the updater is gone the lock fails and the result is dropped, otherwise
  // `then` runs through the port's post.
  deps_.run_in_background([port = std::weak_ptr(port_), work = std::move(work), then = std::move(then)]() mutable {
    T result = work();
    if (const auto open = port.lock()) {
      open->post([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
    }
  });
}

// The flag changes before the observer is called, so an observer that reads checking() sees the
// new value.
void Updater::set_checking(bool checking) {
  checking_ = checking;
  if (observer_) observer_();
}

void Updater::scheduleStartupCheck(const std::string& server) {
  // Without a key there is nothing to check with, and nothing was installed to report on.
  if (!deps_.public_key) return;
  show_logged_failure();
  deps_.executor.post_after(deps_.times.startup_delay, lifetime_.guard([this, server] { check(server, false); }));
}

void Updater::show_logged_failure() {
  // Without an update folder there is no log to look at.
  if (!deps_.update_folder) return;
  using update_recovery::LoggedFailure;
  // The folder is copied into the job because the updater may be destroyed while the log is read.
  in_background<std::optional<LoggedFailure>>([folder = *deps_.update_folder] { return update_recovery::take_logged_failure(folder); },
                                             [this](std::optional<LoggedFailure> failure) {
                                               if (!failure) return;
                                               // The closing action is empty on purpose: this
                                               // message belongs to no check, and finish() here
                                               // would clear checking_ for a check that started
                                               // meanwhile.
                                               info(deps_.texts.text("update.failed.title"),
                                                    failure->message + "\n\n" + deps_.texts.text("update.script.log") +
                                                        ": " + failure->log.string(),
                                                    [] {});
                                             });
}

void Updater::check(const std::string& server, bool interactive) {
  if (checking_) {
    // During a download the menu's check opens the progress alert instead; progress_shown_
    // prevents a second one on top of it. In the other phases a repeated check is ignored.
    if (interactive && download_ && !progress_shown_) show_progress();
    return;
  }
  // install() dereferences public_key without asking again, so no run may get past this point
  // without a key.
  if (!deps_.public_key) {
    if (!interactive) return;
    set_checking(true);
    return info(deps_.texts.text("update.disabled.title"), deps_.texts.text("update.disabled.body"), [this] { finish(); });
  }
  // Set before the first possible failure, since each way out of a run ends in finish(), which
  // clears it.
  set_checking(true);
  auto run = std::make_shared<Run>();
  run->server = server;
  run->interactive = interactive;
  if (!isSecureOrigin(server)) return fail(run, deps_.texts.text("update.insecure"));
  const std::string url = joined(server, kLatestPath);
  if (!parse_server_address(url)) return fail(run, deps_.texts.text("update.badBackend"));
  // No progress object goes with this request, so the updater has no handle for cancelling it.
  const update_http::Limits limits{update_http::kAnswerLimit, deps_.times.download_idle, nullptr};
  in_background<Answer>([url, limits] { return update_http::get_text(url, limits); },
                       [this, run](Answer body) { answered(run, body); });
}

void Updater::answered(const RunPtr& run, const Answer& body) {
  // describe() gives no text only for a cancelled request; the empty string stands in for that
  // case.
  if (!body) return fail(run, describe(Refusal{body.error(), {}, {}}).value_or(std::string()));
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(run, e.what());
  }
  // Stays null unless the answer has the form {"data": {...}}; {"data": []} or a bare list leaves
  // it null, and decide() receives that null. It points into `answer` and must not outlive this
  // function.
  const nlohmann::json* payload = nullptr;
  if (answer.is_object()) {
    const auto data = answer.find("data");
    if (data != answer.end() && data->is_object()) payload = &*data;
  }
  run->release = UpdateChoice::decide(payload, deps_.currentVersion);
  const std::string& current = deps_.currentVersion;
  const auto done = [this] { finish(); };
  switch (run->release.kind) {
    // Having nothing to install is worth a message only when the user asked; the launch's check
    // ends quietly here and in the next case.
    case UpdateChoice::Kind::none:
      if (!run->interactive) return finish();
      return info(deps_.texts.text("update.none.title"), deps_.texts.format("update.none.body", {current}), done);
    case UpdateChoice::Kind::upToDate:
      if (!run->interactive) return finish();
      return info(deps_.texts.text("update.latest.title"), deps_.texts.format("update.latest.body", {current}), done);
    case UpdateChoice::Kind::available:
      return offer(run);
  }
}

void Updater::offer(const RunPtr& run) {
  const Localizer& texts = deps_.texts;
  const std::vector<FormatArg> versions{run->release.version, deps_.currentVersion};
  const auto done = [this] { finish(); };
  // Only a copy that runs from an installed folder can be replaced; this is known before
  // anything is downloaded or stopped.
  std::error_code ec;
  // The error_code overload makes a helper that cannot be examined count as missing instead of
  // throwing.
  if (!deps_.bundle || !deps_.update_folder || !deps_.swap_tool || !fs::is_regular_file(*deps_.swap_tool, ec)) {
    return fail(run, texts.text("update.notInstalled"));
  }
  // The parent is tested, not the bundle, because replacing the bundle changes entries in the
  // folder that contains it.
  if (!deps_.writable(deps_.bundle->parent_path())) {
    return info(texts.format("update.readOnly.title", versions), texts.text("update.readOnly.body"), done);
  }
  // This path leaves install_chosen false, so a failure after an automatic install from the
  // launch's check stays silent.
  if (deps_.environment(std::string(kAutoUpdateVariable)) == "1") return install(run);
  const ModalOp question = deps_.makeAlert(texts.format("update.available.title", versions),
                                           texts.text("update.available.body"),
                                           {texts.text("update.install"), texts.text("update.later")});
  // The run stays open while the question is shown, so checking_ is still true and no other check
  // can start behind it.
  deps_.termination.run_modal(question, lifetime_.guard([this, run](int response) {
    if (response != kInstall) return finish();
    // Set before install(), whose very first step can already fail and must then be shown.
    run->install_chosen = true;
    install(run);
  }));
}

void Updater::install(const RunPtr& run) {
  // The folder has to exist before the download writes its partial file there.
  if (auto error = update_launch::ensure_private_folder(*deps_.update_folder)) return fail(run, *error);
  // Named for this process too: two copies that both install never write one file.
  run->image = *deps_.update_folder / (run->release.file + "." + std::to_string(deps_.process_id));
  const std::string url = joined(run->server + kDownloadPath, run->release.file);
  if (!parse_server_address(url)) return fail(run, deps_.texts.text("update.badDownload"));
  // A non-null download_ marks the download phase. The job holds a second reference, so the
  // progress object outlives the updater if the transfer does.
  download_ = std::make_shared<update_http::Progress>();
  download_version_ = run->release.version;
  FetchJob job{url, run->image, run->release, deps_.currentVersion, *deps_.public_key, deps_.times.download_idle, download_};
  in_background<std::optional<Refusal>>([job = std::move(job)] { return fetch_release<Refusal>(job); },
                                       [this, run](std::optional<Refusal> refusal) {
                                         // Cleared before the outcome is handled, so the menu's
                                         // check no longer offers progress for a finished
                                         // transfer.
                                         download_.reset();
                                         verified(run, refusal);
                                       });
}

// Requires a running download, since download_ is dereferenced; check() tests that before calling.
void Updater::show_progress() {
  const Localizer& texts = deps_.texts;
  const auto megabytes = [](std::uint64_t bytes) {
    // Whole tenths, cut and not rounded: 1572864 bytes give 15 and read "1.5", 1100000 bytes give
    // 10 and read "1.0".
    const std::uint64_t tenths = bytes * 10 / kMegabyte;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  };
  // A snapshot taken when the alert opens; the figures do not move while it is shown.
  const std::string received = megabytes(download_->received), total = megabytes(download_->total);
  progress_shown_ = true;
  const ModalOp alert = deps_.makeAlert(texts.format("update.downloading.title", {download_version_}),
                                        texts.format("update.downloading.body", {received, total}),
                                        {texts.text("update.cancel"), texts.text("update.continue")});
  // The download may end while the alert is open. The weak pointer then fails to lock, and a late
  // Cancel does nothing and cannot hit a later download.
  deps_.termination.run_modal(alert, lifetime_.guard([this, progress = std::weak_ptr(download_)](int response) {
    progress_shown_ = false;
    if (response != kCancelDownload) return;
    // Only a flag is set; the run ends when the background job returns its refusal and verified()
    // calls finish().
    if (const auto running = progress.lock()) running->cancelled = true;
  }));
}

// No text means that the user cancelled and nothing should be shown; every other refusal yields a
// message.
std::optional<std::string> Updater::describe(const Refusal& refusal) const {
  const Localizer& texts = deps_.texts;
  if (!refusal.failure) return texts.format(refusal.key, refusal.args);
  using Kind = update_http::Failure::Kind;
  const auto& failure = *refusal.failure;
  switch (failure.kind) {
    case Kind::cancelled:
      return std::nullopt;
    case Kind::stalled:
      // The idle limit is shown in whole seconds, so 45500 ms would read 45.
      return texts.format("update.error.stalled",
                          {static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                         deps_.times.download_idle).count())});
    case Kind::tooLarge:
      return texts.text("update.error.tooLarge");
    case Kind::redirect:
      return texts.format("update.error.redirect", {failure.detail});
    case Kind::file:
      return texts.format("update.error.file", {failure.detail});
    // Leaves the switch for the general network text below.
    case Kind::transport:
      break;
  }
  return texts.format("update.error.network", {failure.detail});
}

void Updater::verified(const RunPtr& run, const std::optional<Refusal>& refusal) {
  if (refusal) {
    const auto message = describe(*refusal);
    if (!message) return finish();  // the user cancelled the download
    return fail(run, *message);
  }
  // The hosts end before the script starts; a restart that was waiting gives up.
  deps_.hosts.begin_termination();
  // The deadline is fixed once, so repeated polls cannot extend the wait: 12000 ms at 100 ms a
  // poll is about 120 polls by default.
  wait_for_hosts(run, deps_.executor.now() + deps_.times.host_wait);
}

void Updater::wait_for_hosts(const RunPtr& run, Executor::Clock::time_point deadline) {
  // Polls by posting itself again, which keeps the main thread free while the hosts end. Once the
  // deadline passes the script is started even if a host is still live.
  if (deps_.hosts.any_live() && deps_.executor.now() < deadline) {
    deps_.executor.post_after(deps_.times.host_poll, lifetime_.guard([this, run, deadline] { wait_for_hosts(run, deadline); }));
    return;
  }
  start_script(run);
}

void Updater::start_script(const RunPtr& run) {
  // A returned text means that the update did not start. The hosts stopped in verified() are then
  // restarted, unless the application is already quitting.
  if (auto error = launch_script(run)) {
    // The application goes on: its hosts come back, the image stays for a later look.
    if (!deps_.termination.requested()) deps_.restart_hosts();
    return fail(run, *error);
  }
  finish();
  deps_.termination.request();
}

// Prepares the files of one run and spawns the script last, so an error on the way returns its
// text with no script running. The caller must have a bundle, an update folder and a swap tool,
// which offer() has checked.
std::optional<std::string> Updater::launch_script(const RunPtr& run) {
  const fs::path& folder = *deps_.update_folder;
  const std::string name = run_name(deps_.epoch_seconds(), deps_.process_id);
  const fs::path script = folder / (name + ".sh");
  const fs::path log = folder / (name + ".log");
  // The helper is copied: after the exchange the installed folder holds the new version's.
  const fs::path swap = folder / (name + ".swap");
  if (auto error = update_launch::copy_program(*deps_.swap_tool, swap)) return error;
  // Device and inode identify the installed folder itself, not just its path; device 5 and inode
  // 77 are handed over as "5:77".
  struct stat installed {};
  if (::stat(deps_.bundle->c_str(), &installed) != 0) return joined(deps_.bundle->string() + ": ", std::strerror(errno));
  // The script's waits are given in tenths of a second: the default 60000 ms becomes 600. Anything
  // below 100 ms becomes 0.
  const auto tenths = [](std::chrono::milliseconds ms) { return static_cast<int>(ms.count() / 100); };
  // The two mark names, one for each trial start, begin with the run prefix and end in ".up", as
  // report_started() demands; a change to either part has to be made in both places.
  ReplaceScriptInputs inputs{deps_.bundle->string(), run->image.string(), log.string(), folder.string(), deps_.process_id, 30,
                             run->release.version, swap.string(), (folder / (name + ".1" + kMarkSuffix)).string(),
                             (folder / (name + ".2" + kMarkSuffix)).string(), tenths(deps_.times.start_mark),
                             tenths(deps_.times.health), tenths(deps_.times.stop), (folder / lock_name(*deps_.bundle)).string(),
                             (folder / (name + ".state")).string(),
                             std::to_string(installed.st_dev) + ":" + std::to_string(installed.st_ino)};
  // The log is made before the script is written, so its path is ready when the script starts.
  if (auto error = update_launch::create_log(log)) return error;
  if (auto error = update_launch::write_script(script, compose_replace_script(inputs))) return error;
  // Script, helper and log are on disk before the script runs: the next start needs them to finish
  // or undo a run that a power cut ended.
  if (auto error = update_launch::sync_files({swap, folder})) return error;
  // The API key has its own field and is not among the environment entries added below; without a
  // stored key it is empty.
  update_launch::ScriptStart start{script, {}, deps_.apiKey().value_or("")};
  for (const auto& message : scriptMessages()) start.environment.emplace_back(message.variable, deps_.texts.text(message.key));
  if (deps_.key_handoff) start.environment.emplace_back("QVN_KH", deps_.key_handoff->string());
  // The result is kept until the key's characters in `start` have been overwritten, which happens
  // whether or not the spawn succeeded.
  auto error = deps_.spawn(start);
  std::fill(start.key.begin(), start.key.end(), '\0');
  return error;
}

void Updater::fail(const RunPtr& run, const std::string& message) {
  // The launch's check stays silent, unless the user had chosen to install.
  if (!run->interactive && !run->install_chosen) return finish();
  // checking_ is cleared only when the user closes the message, so no new check starts while it is
  // open.
  info(deps_.texts.text("update.failed.title"), message, [this] { finish(); });
}

// The empty button list gives a single OK button, and its answer is ignored. The guard ties `then`
// to the updater's lifetime, as the callers capture `this`.
void Updater::info(const std::string& title, const std::string& message, std::function<void()> then) {
  deps_.termination.run_modal(deps_.makeAlert(title, message, {}), lifetime_.guard([then = std::move(then)](int) { then(); }));
}

// The one place that clears checking_; a path that ends a run without coming here would block
// every later check.
void Updater::finish() { set_checking(false); }

namespace updater_process {

std::optional<fs::path> running_bundle() {
  // The resolved path of the executable is used, so a start through a symbolic link still leads to
  // the real folder.
  const auto executable = fs_io::realpath("/proc/self/exe");
  if (!executable) return std::nullopt;
  return LegacyBundleLocator::own_bundle(*executable);
}

// Absent also when the helper's path exists but is no regular file; offer() then reports that the
// program is not installed.
std::optional<fs::path> swap_tool() {
  const auto executable = fs_io::realpath("/proc/self/exe");
  if (!executable) return std::nullopt;
  fs::path tool = fs::path(*executable).parent_path() / kSwapToolName;
  std::error_code ec;
  if (!fs::is_regular_file(tool, ec)) return std::nullopt;
  return tool;
}

// Creating or renaming entries in a folder takes both write and search permission on it.
bool writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

std::optional<fs::path> update_folder() {
  auto support = AppIdentity::support_directory();
  if (!support) return std::nullopt;
  return *support / kUpdateFolder;
}

long long epoch_seconds() {
  // The system clock is used because a steady clock does not count from the epoch.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<fs::path> take_start_mark() {
  const std::string name(Updater::kMarkVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied before the variable is removed, since the pointer from getenv may not be valid
  // afterwards.
  fs::path mark(value);
  ::unsetenv(name.c_str());
  return mark;
}

// With no host running, a finished launch and a known key are enough. With one running, it must
// also hold the instance lock and have reported its folders, so a blocked host keeps the answer
// false.
bool is_up(const StartProgress& progress) {
  if (!progress.launched || !progress.key_known) return false;
  if (!progress.host_running) return true;
  return !progress.instance_blocked && progress.folders_reported;
}

void report_started(const fs::path& mark, std::string_view version) {
  // The mark's path came in through the environment, so it is accepted only directly inside the
  // update folder and with a run's prefix and the mark suffix.
  const auto folder = update_folder();
  const std::string name = mark.filename().string();
  if (!folder || mark.parent_path() != *folder || !name.starts_with(update_recovery::kRunPrefix) ||
      !name.ends_with(kMarkSuffix)) {
    return;
  }
  // O_EXCL and O_NOFOLLOW make this succeed only for a new file: an existing mark or a link is
  // left as it is and nothing is reported.
  auto fd = fs_io::open(mark.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return;
  (void)fs_io::write_all(fd->get(), joined(version, "\n"));
}

void finish_earlier_updates(char** argv) {
  const auto folder = update_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return;
  // The folder this program runs from, and what is installed there now.
  const auto bundle = running_bundle();
  // Remembered before the recovery runs, because the recovery may put another folder at the same
  // path.
  struct stat before {};
  const bool known = bundle && ::stat(bundle->c_str(), &before) == 0;
  // This runs before an Updater exists, so the texts are loaded here from the environment's
  // languages.
  const Localizer texts(preferred_languages_from_environment());
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& message : Updater::scriptMessages()) messages.emplace_back(message.variable, texts.text(message.key));
  const auto outcome = update_recovery::finish_interrupted(*folder, messages, kRecoveryLimit);
  // Comes after the recovery, which needs the script, helper and log of an interrupted run.
  update_recovery::remove_leftovers(*folder);
  if (outcome != update_recovery::Outcome::put_back || !known) return;
  struct stat after {};
  // The same device and inode mean that this program's folder was not exchanged, so it simply goes
  // on. Otherwise execv replaces this process and returns only on failure, in which case the
  // running program continues.
  if (::stat(bundle->c_str(), &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino) return;
  // This program's folder holds the previous version again: that version runs instead.
  const std::string program = (*bundle / kProgram).string();
  ::execv(program.c_str(), argv);
}

}  // namespace updater_process

}  // namespace qvn::app
