#include "app/qt/live_migration.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>

#include <chrono>
#include <memory>
#include <utility>

#include "app/app_identity.hpp"
#include "app/app_log.hpp"
#include "app/legacy_bundle.hpp"
#include "app/process_lookup.hpp"
#include "app/qt/alert_dialog.hpp"
#include "app/qt/qt_modals.hpp"
#include "app/qt/secret_service_store.hpp"
#include "base/fs_io.hpp"

namespace qvn::app {

namespace {

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The predecessor's settings file is read only up to this size.
constexpr std::size_t kLegacySettingsLimit = 256 * 1024;

// The running program's installed folder, when it runs from one.
std::optional<std::filesystem::path> own_bundle() {
  const auto executable = fs_io::realpath("/proc/self/exe");
  if (!executable) return std::nullopt;
  return LegacyBundleLocator::own_bundle(*executable);
}

void activate(QWidget* window) {
  window->raise();
  window->activateWindow();
}

}  // namespace

QString legacy_settings_file() {
  // Where QSettings keeps the predecessor's settings, found without opening them.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" +
         qstring(LegacyIdentity::kOrganisation) + "/" + qstring(LegacyIdentity::kBundleId) + ".json";
}

namespace {

// Whether the predecessor's value has the kind this application keeps under the key.
bool expected_kind(std::string_view key, const QJsonValue& value) {
  if (key == "browserEnabled") return value.isBool();
  if (key == "lastFolders") {
    if (!value.isArray()) return false;
    const QJsonArray list = value.toArray();
    return std::all_of(list.begin(), list.end(), [](const QJsonValue& item) { return item.isString(); });
  }
  return value.isString();
}

SettingValue setting_of(const QJsonValue& value) {
  if (value.isBool()) return value.toBool();
  if (value.isString()) return value.toString().toStdString();
  std::vector<std::string> list;
  for (const QJsonValue& item : value.toArray()) list.push_back(item.toString().toStdString());
  return list;
}

}  // namespace

std::optional<LegacyDefaults> read_legacy_defaults(const QString& file) {
  const std::filesystem::path path(QFile::encodeName(file).toStdString());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Opened only as a small regular file and without blocking: a FIFO or a huge file in its place
  // must not hold up (or end) the launch.
  const auto text = read_small_file(path, kLegacySettingsLimit);
  const QJsonDocument doc = text ? QJsonDocument::fromJson(QByteArray::fromStdString(*text)) : QJsonDocument();
  if (!doc.isObject()) {
    write_log_line("Quorvane Code migration: legacy settings not read (no regular JSON file of at most " +
                   std::to_string(kLegacySettingsLimit) + " bytes)");
    return std::nullopt;
  }
  const QJsonObject object = doc.object();
  LegacyDefaults values;
  for (const std::string_view key : LegacyIdentity::kDefaultsKeys) {
    const QJsonValue value = object.value(qstring(key));
    if (value.isUndefined()) continue;
    if (!expected_kind(key, value)) {
      write_log_line("Quorvane Code migration: legacy setting " + std::string(key) + " skipped (wrong type)");
      continue;
    }
    values.emplace(std::string(key), setting_of(value));
  }
  return values;
}

ModalOp make_alert(const std::string& message, const std::string& informative,
                   const std::vector<std::string>& buttons) {
  auto* alert = new AlertDialog(message, informative, buttons);
  ModalOp open = open_dialog(alert);
  return [open = std::move(open), alert = QPointer<AlertDialog>(alert)](ModalReply reply) {
    open(std::move(reply));
    if (alert) activate(alert);
  };
}

void show_quit_failed(const Localizer& texts, std::function<void()> dismissed) {
  auto* alert = new AlertDialog(texts.text("migration.quitLegacy.failed.title"),
                                texts.text("migration.quitLegacy.failed.body"), {});
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::ApplicationModal);
  QObject::connect(alert, &QDialog::finished, alert, [dismissed = std::move(dismissed)](int) { dismissed(); });
  alert->open();
  activate(alert);
}

bool move_to_trash(const std::filesystem::path& path) { return QFile::moveToTrash(QString::fromStdString(path.string())); }

std::function<void(std::function<void(MigrationOutcome)>)> live_migration(MigrationContext context) {
  return [context](std::function<void(MigrationOutcome)> done) {
    const auto support = AppIdentity::support_directory();
    if (!support) {
      // No home folder: nothing of the predecessor's can be found.
      done(MigrationOutcome::proceed());
      return;
    }
    // It never asks to unlock the keyring: the application's own store has asked just before, and
    // a dismissed prompt is not shown again at once (a locked keyring's copy waits for a later run).
    auto legacy_store = std::make_shared<SecretServiceStore>(
        std::string(LegacyIdentity::kBundleId), std::string(AppIdentity::kKeyAccount),
        SecretServiceStore::Match::any_schema, SecretServiceStore::Prompt::never);
    const auto own = own_bundle();
    const auto bundle = own ? LegacyBundleLocator::url(*own) : std::nullopt;
    // A predecessor reached through a link is waited for, not stopped.
    const auto linked = own ? LegacyBundleLocator::linked(*own) : std::nullopt;
    const uid_t user = ::getuid();
    Executor& executor = context.executor;
    const Localizer& texts = context.texts;
    Keychain& keychain = context.keychain;
    LegacyMigrationDeps deps{
        .supportDirectory = *support,
        .defaults = context.defaults,
        .legacyDefaults = [] { return read_legacy_defaults(legacy_settings_file()); },
        .newStore = keychain.store(),
        .legacyStore = *legacy_store,
        .remember = [&keychain](const std::string& key) { keychain.remember(key); },
        .legacyBundleURL = [bundle] { return bundle; },
        .legacyRunning =
            [bundle, linked, user] {
              const ProcFs proc;
              return (bundle && !proc.processes_inside(*bundle, user).empty()) ||
                     (linked && !proc.processes_inside(*linked, user).empty());
            },
        .terminateLegacy =
            [bundle, user] {
              if (bundle) terminate_processes_inside(*bundle, user);
            },
        .sleep =
            [&executor](double seconds, std::function<void()> resume) {
              executor.post_after(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), std::move(resume));
            },
        .notifyQuitFailed = [&texts](std::function<void()> dismissed) { show_quit_failed(texts, std::move(dismissed)); },
        .processLookup = [](std::int32_t pid) { return ProcessLookup::of(pid); },
        // The key stores take the keychain's road: off the main thread, one call after another.
        .offload = [&keychain](std::function<void()> work,
                               std::function<void()> then) { keychain.offload(std::move(work), std::move(then)); },
    };
    // The predecessor's store lives until the migration has reported.
    LegacyMigration::run(
        std::move(deps), [legacy_store, done = std::move(done)](MigrationOutcome outcome) { done(std::move(outcome)); },
        write_log_line);
  };
}

std::function<void(const std::filesystem::path&)> live_trash_offer(MigrationContext context) {
  return [context](const std::filesystem::path& install) {
    AppTermination& termination = context.termination;
    const Localizer& texts = context.texts;
    const TrashOfferDeps deps{
        .runModal = [&termination](ModalOp op, std::function<void(int)> done) {
          termination.run_modal(std::move(op), std::move(done));
        },
        .makeAlert = make_alert,
        .text = [&texts](std::string_view key) { return texts.text(key); },
        .move_to_trash = move_to_trash,
        .log = write_log_line,
    };
    LegacyMigration::offerTrash(install, deps);
  };
}

}  // namespace qvn::app
