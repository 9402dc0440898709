#include "app/updater.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app_identity.hpp"
#include "app/host_event_relay.hpp"
#include "app/legacy_bundle.hpp"
#include "app/server_address.hpp"
#include "app/update_http.hpp"
#include "app/update_script.hpp"
#include "app/update_verify.hpp"
#include "core/fs/fs_io.hpp"

namespace qvn::app {

namespace fs = std::filesystem;

namespace {

constexpr int kInstall = 1000;
constexpr const char* kLatestPath = "/api/desktop/latest";
constexpr const char* kDownloadPath = "/api/desktop/download/";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kSignatureSuffix = ".sig";
constexpr const char* kUpdateFolder = "updates";

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// The texts of the checks made in the background, looked up on the main thread.
struct CheckTexts {
  std::string checksum, signature;
};

// Downloads the image next to its final name, moves it there and checks its digest and signature.
// Nothing when it may be installed; else the message. A refused image is removed.
std::optional<std::string> fetch_and_verify(const std::string& url, const fs::path& image, const UpdateChoice& release,
                                            const std::string& key, const CheckTexts& texts) {
  std::error_code ec;
  const fs::path part = joined(image.string(), kPartSuffix);
  fs::remove(part, ec);
  if (auto error = update_http::download(url, part, update_http::kImageLimit)) return error;
  fs::remove(image, ec);
  fs::rename(part, image, ec);
  if (ec) {
    fs::remove(part, ec);
    return joined(image.string() + ": ", ec.message());
  }
  const auto refuse = [&image](const std::string& message) {
    std::error_code ignored;
    fs::remove(image, ignored);
    return message;
  };
  const auto digest = update_verify::sha256_hex(image);
  if (!digest) return refuse(image.string() + ": " + std::generic_category().message(EIO));
  if (!update_verify::digest_matches(*digest, release.sha256)) return refuse(texts.checksum);
  const auto signature = update_http::get_text(url + kSignatureSuffix);
  if (!signature) return refuse(signature.error());
  if (!update_verify::signature_valid(image, *signature, key)) return refuse(texts.signature);
  return std::nullopt;
}

}  // namespace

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
  };
  return table;
}

std::string Updater::scriptName(long long seconds) { return "quorvane-code-update-" + std::to_string(seconds) + ".sh"; }
std::string Updater::logName(long long seconds) { return "quorvane-code-update-" + std::to_string(seconds) + ".log"; }

Updater::Updater(UpdaterDeps deps) : deps_(std::move(deps)), port_(std::make_shared<MainThreadPort>(deps_.executor)) {}

Updater::~Updater() { port_->close(); }

Executor::Task Updater::guarded(std::function<void()> task) const {
  return [alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
    if (alive.lock()) task();
  };
}

template <class T>
void Updater::inBackground(std::function<T()> work, std::function<void(T)> then) {
  deps_.runInBackground([port = std::weak_ptr(port_), work = std::move(work), then = std::move(then)]() mutable {
    T result = work();
    if (const auto open = port.lock()) {
      open->post([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
    }
  });
}

void Updater::setChecking(bool checking) {
  checking_ = checking;
  if (observer_) observer_();
}

void Updater::scheduleStartupCheck(const std::string& server) {
  deps_.executor.post_after(deps_.times.startupDelay, guarded([this, server] { check(server, false); }));
}

void Updater::check(const std::string& server, bool interactive) {
  if (checking_) return;
  setChecking(true);
  auto run = std::make_shared<Run>();
  run->server = server;
  run->interactive = interactive;
  if (!isSecureOrigin(server)) return fail(run, deps_.texts.text("update.insecure"));
  const std::string url = joined(server, kLatestPath);
  if (!parse_server_address(url)) return fail(run, deps_.texts.text("update.badBackend"));
  inBackground<Expected<std::string>>([url] { return update_http::get_text(url); },
                                      [this, run](Expected<std::string> body) { answered(run, body); });
}

void Updater::answered(const RunPtr& run, const Expected<std::string>& body) {
  if (!body) return fail(run, body.error());
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(run, e.what());
  }
  const nlohmann::json* payload = nullptr;
  if (answer.is_object()) {
    const auto data = answer.find("data");
    if (data != answer.end() && data->is_object()) payload = &*data;
  }
  run->release = UpdateChoice::decide(payload, deps_.currentVersion);
  const std::string& current = deps_.currentVersion;
  const auto done = [this] { finish(); };
  switch (run->release.kind) {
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
  if (!deps_.bundle || !deps_.updateFolder) return fail(run, texts.text("update.notInstalled"));
  if (!deps_.writable(deps_.bundle->parent_path())) {
    return info(texts.format("update.readOnly.title", versions), texts.text("update.readOnly.body"), done);
  }
  // Without the key that images are signed with, the update is named but never installed.
  if (!deps_.publicKey) {
    return info(texts.format("update.available.title", versions), texts.text("update.unsigned.body"), done);
  }
  if (deps_.environment(std::string(kAutoUpdateVariable)) == "1") return install(run);
  const ModalOp question = deps_.makeAlert(texts.format("update.available.title", versions),
                                           texts.text("update.available.body"),
                                           {texts.text("update.install"), texts.text("update.later")});
  deps_.termination.run_modal(question, [this, run, alive = std::weak_ptr<int>(alive_)](int response) {
    if (!alive.lock()) return;
    if (response != kInstall) return finish();
    run->installChosen = true;
    install(run);
  });
}

void Updater::install(const RunPtr& run) {
  if (auto error = update_launch::ensure_private_folder(*deps_.updateFolder)) return fail(run, *error);
  run->image = *deps_.updateFolder / run->release.file;
  const std::string url = joined(run->server + kDownloadPath, run->release.file);
  if (!parse_server_address(url)) return fail(run, deps_.texts.text("update.badDownload"));
  const CheckTexts texts{deps_.texts.text("update.checksum"), deps_.texts.text("update.signature")};
  inBackground<std::optional<std::string>>(
      [url, image = run->image, release = run->release, key = *deps_.publicKey, texts] {
        return fetch_and_verify(url, image, release, key, texts);
      },
      [this, run](std::optional<std::string> error) { verified(run, error); });
}

void Updater::verified(const RunPtr& run, const std::optional<std::string>& error) {
  if (error) return fail(run, *error);
  // The hosts end before the script starts; a restart that was waiting gives up.
  deps_.hosts.begin_termination();
  waitForHosts(run, deps_.executor.now() + deps_.times.hostWait);
}

void Updater::waitForHosts(const RunPtr& run, Executor::Clock::time_point deadline) {
  if (deps_.hosts.any_live() && deps_.executor.now() < deadline) {
    deps_.executor.post_after(deps_.times.hostPoll, guarded([this, run, deadline] { waitForHosts(run, deadline); }));
    return;
  }
  startScript(run);
}

void Updater::startScript(const RunPtr& run) {
  if (auto error = launchScript(run)) {
    // The application goes on: its hosts come back, the image stays for a later look.
    if (!deps_.termination.requested()) deps_.restartHosts();
    return fail(run, *error);
  }
  finish();
  deps_.termination.request();
}

std::optional<std::string> Updater::launchScript(const RunPtr& run) {
  const fs::path& folder = *deps_.updateFolder;
  const long long seconds = deps_.epochSeconds();
  const fs::path script = folder / scriptName(seconds);
  const fs::path log = folder / logName(seconds);
  const ReplaceScriptInputs inputs{deps_.bundle->string(), run->image.string(), log.string(), folder.string(),
                                   deps_.processId, 30};
  if (auto error = update_launch::create_log(log)) return error;
  if (auto error = update_launch::write_script(script, compose_replace_script(inputs))) return error;
  update_launch::ScriptStart start{script, {}, deps_.apiKey().value_or("")};
  for (const auto& message : scriptMessages()) start.environment.emplace_back(message.variable, deps_.texts.text(message.key));
  if (deps_.keyHandoff) start.environment.emplace_back("QVN_KH", deps_.keyHandoff->string());
  auto error = deps_.spawn(start);
  std::fill(start.key.begin(), start.key.end(), '\0');
  return error;
}

void Updater::fail(const RunPtr& run, const std::string& message) {
  // The launch's check stays silent, unless the user had chosen to install.
  if (!run->interactive && !run->installChosen) return finish();
  info(deps_.texts.text("update.failed.title"), message, [this] { finish(); });
}

void Updater::info(const std::string& title, const std::string& message, std::function<void()> then) {
  deps_.termination.run_modal(deps_.makeAlert(title, message, {}),
                              [alive = std::weak_ptr<int>(alive_), then = std::move(then)](int) {
                                if (alive.lock()) then();
                              });
}

void Updater::finish() { setChecking(false); }

namespace updater_process {

std::optional<fs::path> running_bundle() {
  const auto executable = fs_io::realpath("/proc/self/exe");
  if (!executable) return std::nullopt;
  return LegacyBundleLocator::own_bundle(*executable);
}

bool writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

std::optional<fs::path> update_folder() {
  auto support = AppIdentity::support_directory();
  if (!support) return std::nullopt;
  return *support / kUpdateFolder;
}

long long epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace updater_process

}  // namespace qvn::app
